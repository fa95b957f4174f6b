// The filtering platform's Win32 calls as far as Wine carries them. Wine 8's fwpuclnt fails
// FwpmEngineOpen0 and has no FwpmGetAppIdFromFileName0 at all (calling it raises), and its
// NetFwPolicy2 cannot be created: here only the error texts are checked; a real Windows runs the rest.
#include "platform/wfp.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/firewall_state.h"

namespace tavrix::platform {
namespace {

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
