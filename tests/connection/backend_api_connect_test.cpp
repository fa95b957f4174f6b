// The page's connect, disconnect and server switch with a script for a core: attempts that are
// superseded, cancelled or run out of time, and what the page hears about each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "coreproc/process_watch.h"
#include "lifecycle_fixture.h"
#include "platform/files.h"
#include "shell/backend_api.h"
#include "platform/sim/sim_network_host.h"
#include "shell/connect_attempts.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kConnectPatience = 30s;

bool connectEventually(const std::function<bool()>& condition) {
  return CancelToken::background().waitUntil(condition, kConnectPatience, 5ms);
}

std::string stateScript(const Json& state) {
  return "window.onConnectionStateChange && window.onConnectionStateChange(" + toPageJson(state) + ")";
}

std::string connectErrorScript(const char* text) {
  return stateScript(Json{{"status", "error"}, {"success", false}, {"error", text}});
}

class BackendApiConnectTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    useFakeCore(FakeCore::RunsUntilInterrupted);
  }
  void TearDown() override {
    if (api_) {
      EXPECT_TRUE(api_->waitForBackgroundTasks(kConnectPatience));
    }
    LifecycleTest::TearDown();
  }
  void makeApi(BackendApiTimings timings = {}) { api_ = BackendAPI::create(m_, timings); }
  int scriptCount(const std::string& script) {
    const auto scripts = hooks_.pageScripts();
    return static_cast<int>(std::count(scripts.begin(), scripts.end(), script));
  }
  bool sawScript(const std::string& script) {
    return connectEventually([&] { return scriptCount(script) > 0; });
  }

  std::shared_ptr<BackendAPI> api_;
};

TEST_F(BackendApiConnectTest, ConnectWhileConnectedAnswersConnectedAndStartsNothing) {
  makeApi();
  ASSERT_TRUE(m_->Start(0));
  const std::uint32_t pid = corePid();
  const std::uint64_t generation = autoConnectGen.load();
  EXPECT_EQ(api_->Connect(1), (Json{{"status", "connected"}, {"success", true}}));
  EXPECT_EQ(autoConnectGen.load(), generation);
  EXPECT_FALSE(connectAttemptUnderWay());
  EXPECT_EQ(corePid(), pid);
}

TEST_F(BackendApiConnectTest, ConnectReportsTheConnectionAndDisconnectEndsIt) {
  makeApi();
  EXPECT_EQ(api_->Connect(-1), (Json{{"status", "connecting"}, {"success", true}}));
  ASSERT_TRUE(sawScript(stateScript(Json{{"status", "connected"}, {"success", true}})));
  EXPECT_TRUE(m_->IsRunning());
  EXPECT_FALSE(connectAttemptUnderWay());

  EXPECT_EQ(api_->Disconnect(), (Json{{"status", "ok"}, {"success", true}}));
  ASSERT_TRUE(sawScript(stateScript(Json{{"status", "disconnected"}, {"success", true}})));
  EXPECT_FALSE(m_->IsRunning());
  EXPECT_EQ(corePid(), 0u);
}

TEST_F(BackendApiConnectTest, SecondQuickConnectCancelsTheFirstAndItsResultStands) {
  m_->lifecycleTimings.settle = 400ms;  // the first attempt is still starting when the second comes
  makeApi();
  api_->Connect(0);
  api_->Connect(1);
  const std::string connected = stateScript(Json{{"status", "connected"}, {"success", true}});
  ASSERT_TRUE(sawScript(connectErrorScript("Подключение отменено")));
  ASSERT_TRUE(sawScript(connected));
  ASSERT_TRUE(api_->waitForBackgroundTasks(kConnectPatience));
  EXPECT_EQ(scriptCount(connectErrorScript("Подключение отменено")), 1);
  EXPECT_EQ(scriptCount(connected), 1);
  EXPECT_FALSE(connectAttemptUnderWay());
  // What the page was told holds: the second attempt's server runs, not the first one's.
  EXPECT_TRUE(m_->IsRunning());
  std::lock_guard lock(m_->mu);
  EXPECT_EQ(m_->settings.SelectedServer, 1);
}

TEST_F(BackendApiConnectTest, AnAttemptAbandonedBeforeItsCoreIsUpLeavesNoCoreBehind) {
  // The network preparation before the core's launch runs netsh; slowed down, the deadline ends
  // the attempt before the start has a core to stop.
  sim::setCommandDelay("netsh", 300ms);
  BackendApiTimings timings;
  timings.connectDeadline = 200ms;
  makeApi(timings);
  api_->Connect(0);
  ASSERT_TRUE(sawScript(connectErrorScript("Время ожидания подключения истекло")));
  ASSERT_TRUE(api_->waitForBackgroundTasks(kConnectPatience));
  EXPECT_FALSE(m_->IsRunning()) << "the page was told the attempt ended";
  EXPECT_EQ(corePid(), 0u);
  EXPECT_FALSE(enabledDesktopProxyServer().has_value());
}

TEST_F(BackendApiConnectTest, AttemptThatOutlivesItsDeadlineIsStopped) {
  m_->lifecycleTimings.settle = 3s;
  BackendApiTimings timings;
  timings.connectDeadline = 200ms;
  makeApi(timings);
  api_->Connect(-1);
  ASSERT_TRUE(sawScript(connectErrorScript("Время ожидания подключения истекло")));
  EXPECT_FALSE(connectAttemptUnderWay());
  ASSERT_TRUE(api_->waitForBackgroundTasks(kConnectPatience));
  EXPECT_FALSE(m_->IsRunning());
  EXPECT_EQ(corePid(), 0u);
  EXPECT_EQ(scriptCount(stateScript(Json{{"status", "connected"}, {"success", true}})), 0);
}

TEST_F(BackendApiConnectTest, DisconnectDuringAnAttemptCancelsIt) {
  m_->lifecycleTimings.settle = 3s;
  makeApi();
  api_->Connect(-1);
  ASSERT_TRUE(connectEventually([&] { return corePid() != 0; }));
  api_->Disconnect();
  ASSERT_TRUE(sawScript(connectErrorScript("Подключение отменено")));
  ASSERT_TRUE(sawScript(stateScript(Json{{"status", "disconnected"}, {"success", true}})));
  ASSERT_TRUE(api_->waitForBackgroundTasks(kConnectPatience));
  EXPECT_FALSE(m_->IsRunning());
}

// The port of the server the document's proxy outbound goes to; 0 when there is none.
int proxyServerPort(const Json& document) {
  for (const Json& outbound : document.value("outbounds", Json::array())) {
    if (outbound.value("tag", "") != "proxy") continue;
    const Json servers = outbound.value("settings", Json::object()).value("vnext", Json::array());
    if (!servers.empty()) return servers.front().value("port", 0);
  }
  return 0;
}

TEST_F(BackendApiConnectTest, SelectServerWhileConnectedSwitchesAndTellsThePage) {
  {
    // Three servers told apart by their ports.
    std::lock_guard lock(m_->mu);
    ASSERT_TRUE(m_->parseBase64VlessLocked(serverSubscription({{"Alpha", 8441}, {"Beta", 8442}, {"Gamma", 8443}})));
  }
  useFakeCore(FakeCore::KeepsItsDocumentAndRunsUntilInterrupted);
  m_->lifecycleTimings.configWipe = 1h;  // the cores copy their documents at leisure
  auto documentOf = [&](std::uint32_t pid) {
    EXPECT_TRUE(lifecycleEventually([&] { return fs::exists(coreDocumentCopy(pid)); })) << "core " << pid;
    return Json::parse(platform::readFile(coreDocumentCopy(pid)).value_or("{}"), nullptr, false);
  };
  makeApi();
  ASSERT_TRUE(m_->Start(0));
  const std::uint32_t first = corePid();
  EXPECT_EQ(proxyServerPort(documentOf(first)), 8441);

  EXPECT_EQ(api_->SelectServer(2),
            (Json{{"status", "ok"}, {"success", true}, {"switched", true}, {"switching", true}}));
  ASSERT_TRUE(sawScript("window.onServerSwitched && window.onServerSwitched(" +
                        toPageJson(Json{{"status", "connected"},
                                        {"success", true},
                                        {"switched", true},
                                        {"server", 2},
                                        {"error", ""}}) +
                        ")"));
  EXPECT_TRUE(m_->IsRunning());
  EXPECT_EQ(m_->GetSettings().SelectedServer, 2);
  const std::uint32_t running = corePid();
  ASSERT_NE(running, first) << "the chosen server needs a core of its own";
  EXPECT_EQ(proxyServerPort(documentOf(running)), 8443) << "the running core goes to the chosen server";
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(first), kLifecyclePatience)) << "the first server's core is gone";
}

}  // namespace
}  // namespace tavrix::testing
