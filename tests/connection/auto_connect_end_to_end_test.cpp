// The automatic connection at start through the offline demo: with the setting on and the demo's
// key stored, the selected server carries the tunnel without any call from the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "demo_connection_fixture.h"
#include "shell/connect_attempts.h"
#include "shell/startup_tasks.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

using AutoConnectEndToEnd = DemoConnectionTest;

TEST_F(AutoConnectEndToEnd, AStoredKeyConnectsTheSelectedServerAtStartWithoutTheUser) {
  {
    std::lock_guard lock(m_->mu);
    m_->settings.AutoConnect = true;
    m_->settings.SelectedServer = 1;
  }
  AutoConnectOptions options = defaultAutoConnectOptions();  // the host's own adapter look-up
  options.timings.autoConnectTick = 10ms;
  options.timings.adapterWait = 200ms;
  options.timings.autoConnectSettle = 10ms;
  ASSERT_TRUE(startAutoConnect(m_, options));
  ASSERT_TRUE(CancelToken::background().waitUntil([] { return !isAutoConnecting.load(); }, 60s));
  EXPECT_FALSE(connectAttemptUnderWay());
  ASSERT_TRUE(m_->IsRunning()) << m_->GetLatestLog();
  ASSERT_TRUE(coreListens());
  EXPECT_EQ(demoServerCarrying(demo_), demo_.servers()[1].serverName) << m_->GetLatestLog();
  EXPECT_THAT(hooks_.pageScripts(),
              Contains("window.onConnectionStateChange && window.onConnectionStateChange("
                       R"({"status":"connected","success":true}))"));
}

}  // namespace
}  // namespace tavrix::testing
