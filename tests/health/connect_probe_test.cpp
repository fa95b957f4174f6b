// A connection to a server that was never reached probes it first: an unreachable one ends the
// attempt at once, a reachable one is marked available with its latency before the start.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "health/loopback_listeners.h"
#include "health/server_telemetry.h"
#include "manager/main_page.h"
#include "shell/backend_api.h"
#include "shell/new_manager.h"
#include "support/scoped_env.h"
#include "support/server_list_fixture.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

class ConnectProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainPageScriptRunner([this](std::string_view script) {
      std::lock_guard lock(scriptsMu_);
      scripts_.emplace_back(script);
    });
    m->linkHealthTimings.probeAttempt = 250ms;
    m->linkHealthTimings.probeRetryPause = 10ms;
    std::lock_guard lock(serverTelemetryMu);
    serverTelemetry.clear();
  }
  void TearDown() override {
    EXPECT_TRUE(api->waitForBackgroundTasks(30s));
    m->shutdownForTests();
    setMainPageScriptRunner({});
  }
  // The outcome the page heard of the attempt.
  Json connectionOutcome() {
    const std::string prefix = "window.onConnectionStateChange && window.onConnectionStateChange(";
    std::lock_guard lock(scriptsMu_);
    for (const std::string& script : scripts_) {
      if (script.rfind(prefix, 0) != 0) continue;
      return Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
    }
    return nullptr;
  }
  void neverReachedServerAt(int port) {
    std::lock_guard lock(m->mu);
    m->servers = {testing::serverRow("Velcor never reached", "127.0.0.1", port, false, -1)};
    m->rawConfigs = {"{}"};
  }

  testing::ScopedSimHost host;
  // The core files' downloads fail at once: nothing listens at the service's port.
  testing::ScopedEnv service{"TAVRIX_SERVICE_PORT", std::to_string(testing::refusingLoopbackPort())};
  std::shared_ptr<XrayManager> m = NewXrayManager();
  std::shared_ptr<BackendAPI> api = BackendAPI::create(m);

  std::mutex scriptsMu_;
  std::vector<std::string> scripts_;
};

TEST_F(ConnectProbeTest, AnUnreachableServerEndsTheAttemptBeforeAnyStart) {
  neverReachedServerAt(testing::refusingLoopbackPort());
  api->Connect(0);
  ASSERT_TRUE(api->waitForBackgroundTasks(30s));
  const Json outcome = connectionOutcome();
  EXPECT_EQ(outcome["error"], kServerUnavailableText);
  EXPECT_EQ(outcome["success"], false);
  std::lock_guard lock(m->mu);
  EXPECT_FALSE(m->isRunning);
  EXPECT_FALSE(m->isStarting);
  EXPECT_FALSE(m->servers[0].Available);
}

TEST_F(ConnectProbeTest, AReachableServerIsMarkedAvailableWithItsLatencyAndStarted) {
  testing::AcceptingListener server;
  neverReachedServerAt(server.port());
  api->Connect(0);
  ASSERT_TRUE(api->waitForBackgroundTasks(30s));
  EXPECT_NE(connectionOutcome()["error"], kServerUnavailableText) << "the start ran (and failed without a core)";
  std::lock_guard lock(m->mu);
  EXPECT_TRUE(m->servers[0].Available);
  EXPECT_GE(m->servers[0].PingMs, 45 + 1) << "a front server's latency includes the penalty";
}

TEST_F(ConnectProbeTest, TheManagersOwnTasksProbeTheListAtStartAndOnSchedule) {
  const std::string callback = "window.onServersTelemetryUpdated && window.onServersTelemetryUpdated([";
  const auto roundsHeard = [&] {
    std::lock_guard lock(scriptsMu_);
    return std::count_if(scripts_.begin(), scripts_.end(),
                         [&](const std::string& script) { return script.rfind(callback, 0) == 0; });
  };
  // The product's schedule: the start-up round tells the page, the next round is a minute away.
  auto product = NewXrayManager(ManagerTasks::Start);
  const bool heard = CancelToken::background().waitUntil([&] { return roundsHeard() >= 1; }, 30s);
  product->shutdownForTests();
  EXPECT_TRUE(heard) << "the start-up round told the page";
  EXPECT_EQ(roundsHeard(), 1);

  // A short schedule: rounds keep coming after the first.
  auto frequent = NewXrayManager(ManagerTasks::Start, {.pingRounds = 50ms});
  const bool repeated = CancelToken::background().waitUntil([&] { return roundsHeard() >= 4; }, 30s);
  frequent->shutdownForTests();
  EXPECT_TRUE(repeated) << roundsHeard() << " rounds";
}

}  // namespace
}  // namespace tavrix
