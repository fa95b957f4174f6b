// The filtering platform's Win32 calls as far as Wine carries them: Wine's fwpuclnt answers the
// session calls with stubs, so only the app id lookup and the error texts are checked for sure.
#include "platform/wfp.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/firewall_state.h"

namespace tavrix::platform {
namespace {

TEST(Win32Wfp, AppIdOfAMissingProgramFailsNamingTheCall) {
  auto id = wfpAppIdFromFileName(L"C:\\no\\such\\folder\\core.exe");
  ASSERT_FALSE(id.has_value());
  EXPECT_NE(id.error().message.find("FwpmGetAppIdFromFileName0"), std::string::npos) << id.error().message;
}

TEST(Win32Wfp, ASessionOpensOrSaysWhichCallFailed) {
  auto session = openWfpSession();
  if (!session) {
    EXPECT_NE(session.error().message.find("FwpmEngineOpen0"), std::string::npos) << session.error().message;
    GTEST_SKIP() << "no filtering engine here: " << session.error().message;
  }
  auto begun = (*session)->begin();
  if (begun) EXPECT_TRUE((*session)->abort().has_value());
  else EXPECT_NE(begun.error().message.find("FwpmTransactionBegin0"), std::string::npos) << begun.error().message;
}

TEST(Win32FirewallState, ListsThreeProfilesOrSaysWhichCallFailed) {
  auto state = readFirewallState();
  if (!state) {
    EXPECT_NE(state.error().message.find("NetFwPolicy2"), std::string::npos) << state.error().message;
    GTEST_SKIP() << state.error().message;
  }
  ASSERT_EQ(state->profiles.size(), 3u);
  EXPECT_EQ(state->profiles[0].profile, "domain");
  EXPECT_EQ(state->profiles[2].profile, "public");
}

}  // namespace
}  // namespace tavrix::platform
