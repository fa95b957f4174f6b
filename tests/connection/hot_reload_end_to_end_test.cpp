// The hot reload with the real pieces: a connection through the offline demo's servers moves to
// another server by reload while the page keeps seeing it connected, the session's traffic goes
// on from the old core's figures, and two reloads asked for at once leave one core behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "coreproc/process_watch.h"
#include "coreproc/tunnel_fixture.h"
#include "demo_connection_fixture.h"
#include "manager/core_process.h"
#include "manager/main_page.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "shell/new_manager.h"
#include "support/demo_service.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "winnet/system_proxy.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using HotReloadEndToEnd = DemoConnectionTest;

TEST_F(HotReloadEndToEnd, AReloadMovesTheTunnelToTheSelectedServerWithoutADisconnect) {
  ASSERT_TRUE(m_->Start(0));
  const std::uint32_t firstPid = runningCorePid();
  ASSERT_TRUE(coreListens());
  ASSERT_EQ(demoServerCarrying(demo_), demo_.servers()[0].serverName) << m_->GetLatestLog();
  HttpRequest blob;
  blob.url = demo_.targetUrl() + "bytes/300000";
  blob.proxy = "http://" + std::string(kCoreHttpAddress);
  blob.limits.total = 15s;
  ASSERT_TRUE(httpRequest(blob));
  const std::uint64_t before = m_->GetRealTraffic().BytesDown;
  ASSERT_GT(before, 300000u);

  selectServer(1);
  ASSERT_TRUE(m_->HotReloadRouting());
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(firstPid), 10s));
  ASSERT_TRUE(coreListens());
  EXPECT_EQ(demoServerCarrying(demo_), demo_.servers()[1].serverName) << m_->GetLatestLog();
  EXPECT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));
  // The new core counts from zero; the session goes on from the old core's figures.
  EXPECT_GE(m_->sessionBaseDown.load(), before);
  EXPECT_GT(m_->GetRealTraffic().BytesDown, before);

  selectServer(2);
  auto a = std::async(std::launch::async, [&] { return m_->HotReloadRouting(); });
  auto b = std::async(std::launch::async, [&] { return m_->HotReloadRouting(); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  const std::vector<std::uint32_t> reloaded = hotReloadedCorePids(m_->GetLatestLog());
  ASSERT_EQ(reloaded.size(), 3u);
  for (std::size_t i = 0; i + 1 < reloaded.size(); ++i) {
    EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(reloaded[i]), 10s)) << "core " << reloaded[i] << " was left running";
  }
  EXPECT_EQ(runningCorePid(), reloaded.back());
  EXPECT_TRUE(isRunning(static_cast<pid_t>(reloaded.back())));
  ASSERT_TRUE(coreListens());
  EXPECT_EQ(demoServerCarrying(demo_), demo_.servers()[2].serverName);

  for (const std::string& script : hooks_.pageScripts()) {
    EXPECT_THAT(script, Not(HasSubstr("\"disconnected\""))) << "the page saw the connection drop";
  }
}

// One active group whose first rule sends the demo page to `tag`; everything else goes through
// the tunnel.
std::string groupsSendingTheDemoPageTo(const std::string& tag) {
  const Json groups = Json::array({Json{{"id", "demo-test"},
                                        {"name", "Demo"},
                                        {"active", true},
                                        {"sort", 0},
                                        {"url", ""},
                                        {"rules", Json::array({Json{{"domain", {"domain:demo.test"}}, {"outboundTag", tag}},
                                                               Json{{"network", "tcp,udp"}, {"outboundTag", "proxy"}}})}}});
  return groups.dump();
}

TEST_F(HotReloadEndToEnd, ARoutingGroupSavedWhileConnectedTakesEffectWithoutADisconnect) {
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(coreListens());
  ASSERT_EQ(demoServerCarrying(demo_), demo_.servers()[0].serverName) << m_->GetLatestLog();

  // Each save reloads the running core in the background; the next one waits for it.
  const auto saveAndAwaitReload = [&](const std::string& tag, std::size_t reloads) {
    ASSERT_EQ(m_->SaveRoutingGroups(groupsSendingTheDemoPageTo(tag)).value("status", ""), "ok");
    ASSERT_TRUE(CancelToken::background().waitUntil(
        [&] { return hotReloadedCorePids(m_->GetLatestLog()).size() == reloads; }, 20s, 20ms))
        << m_->GetLatestLog();
    ASSERT_TRUE(coreListens());
  };
  saveAndAwaitReload("block", 1);
  EXPECT_EQ(demoServerCarrying(demo_), "") << "the block rule did not reach the running core";
  saveAndAwaitReload("proxy", 2);
  EXPECT_EQ(demoServerCarrying(demo_), demo_.servers()[0].serverName) << m_->GetLatestLog();

  EXPECT_TRUE(m_->IsRunning());
  for (const std::string& script : hooks_.pageScripts()) {
    EXPECT_THAT(script, Not(HasSubstr("\"disconnected\""))) << "the page saw the connection drop";
  }
}

}  // namespace
}  // namespace tavrix::testing
