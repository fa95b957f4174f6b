// What a connection keeps across its transitions: the traffic it carried (counted once across a
// hot reload, booked when its core crashed), the watchdog's rhythm when its probes take time, and
// a watcher on a connection whose failback or failover could not write the core's document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <vector>

#include "connection/connection_state.h"
#include "lifecycle_fixture.h"
#include "manager/core_process.h"
#include "manager/traffic_stats.h"
#include "platform/sim/sim_network_host.h"
#include "support/loopback_http.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kCarried = 5'000'000;

// The threads of this process alive now.
std::size_t liveThreads() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

class TransitionUpkeepTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    shortenReloadWaits();
    useFakeCore(FakeCore::RunsUntilInterrupted);
  }
  std::shared_ptr<CoreProcess> core() {
    std::lock_guard lock(m_->mu);
    return m_->cmd;
  }
  std::uint64_t monthlyDown() {
    std::lock_guard lock(m_->mu);
    return m_->settings.MonthlyBytesDown;
  }
};

TEST_F(TransitionUpkeepTest, APollDuringAHotReloadCountsTheOldCoresTrafficOnce) {
  ASSERT_TRUE(m_->Start(0));
  // The old core has carried kCarried bytes each way and answers until the new one is up; the new
  // one has carried nothing and gives no reading.
  auto newCoreUp = std::make_shared<std::atomic<bool>>(false);
  m_->trafficSources.readCore = [newCoreUp] {
    return newCoreUp->load() ? TrafficReading{} : TrafficReading{kCarried, kCarried};
  };
  m_->lifecycleTimings.afterReloadedCoreStop = 1s;  // the reload's window without a core lasts
  auto reload = std::async(std::launch::async, [&] { return m_->HotReloadRouting(); });
  // Inside the window: the old core is out, its traffic carried into the session's base.
  ASSERT_TRUE(lifecycleEventually([&] {
    std::lock_guard lock(m_->mu);
    return m_->isRunning && m_->cmd == nullptr && m_->sessionBaseDown.load() == kCarried;
  }));
  (void)m_->GetRealTraffic();  // the page's poll
  EXPECT_EQ(m_->trafficDown.load(), kCarried) << "the poll counted the old core's traffic again";
  ASSERT_TRUE(reload.get());
  newCoreUp->store(true);
  m_->stopInternal(false);
  EXPECT_EQ(monthlyDown(), kCarried);
}

TEST_F(TransitionUpkeepTest, TheSessionOfACrashedCoreIsBookedIntoTheMonth) {
  ASSERT_TRUE(m_->Start(0));
  m_->trafficSources.readCore = [] { return TrafficReading{kCarried, kCarried}; };
  (void)m_->GetRealTraffic();
  ASSERT_EQ(m_->trafficDown.load(), kCarried);
  const std::shared_ptr<CoreProcess> crashing = core();
  ASSERT_TRUE(lifecycleEventually([&] {
    std::lock_guard lock(m_->mu);
    return m_->hasConnectedSuccessfully;
  }));
  m_->trafficSources.readCore = [] { return TrafficReading{}; };  // a dead core answers nothing
  ::kill(static_cast<pid_t>(crashing->pid()), SIGKILL);
  ASSERT_TRUE(lifecycleEventually([&] { return !m_->IsRunning(); }));
  EXPECT_TRUE(lifecycleEventually([&] { return monthlyDown() == kCarried; }))
      << "the crashed session's traffic never reached the month: " << monthlyDown();
}

TEST_F(TransitionUpkeepTest, AConnectionsOwnTasksEndWithItSoQuickCyclesLeaveNoThreadBehind) {
  // Each connection's watchdog and network watch wait far longer than the test lasts: only the
  // end of their connection can end them.
  m_->failoverTimings.watchdogDelay = 0ms;
  m_->failoverTimings.watchdogTick = 1h;
  m_->lifecycleTimings.mobilityFirstCheck = 1h;
  m_->lifecycleTimings.stable = 1h;
  m_->lifecycleTimings.liveIpDelay = 1h;
  m_->lifecycleTimings.configWipe = 1h;
  // The idle count is taken after a first cycle: threads the process starts once, on first use,
  // and keeps for its life are not the connections'.
  // (one such thread at most).
  const std::size_t before = liveThreads();
  ASSERT_TRUE(m_->Start(0));
  m_->stopInternal(false);
  std::size_t idle = 0;
  ASSERT_TRUE(lifecycleEventually([&] { return (idle = liveThreads()) <= before + 1; }))
      << idle << " threads after one cycle, " << before << " before it";
  constexpr int kCycles = 20;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    ASSERT_TRUE(m_->Start(0)) << "cycle " << cycle;
    m_->stopInternal(false);
  }
  std::size_t last = 0;
  EXPECT_TRUE(lifecycleEventually([&] { return (last = liveThreads()) <= idle; }))
      << last << " threads alive after " << kCycles << " cycles, " << idle << " before";
}

TEST_F(TransitionUpkeepTest, TheWatchdogWaitsOnlyTheRestOfItsTickAfterAProbe) {
  // The tunnel's proxy takes each check and never answers: every probe lasts its whole limit.
  LoopbackListener silentProxy;
  m_->tunnelChecks.urls = {"http://cp.probe.test/generate_204", "http://gstatic.probe.test/generate_204"};
  m_->tunnelChecks.proxy = "http://127.0.0.1:" + std::to_string(silentProxy.port());
  m_->tunnelChecks.limit = 200ms;
  m_->failoverTimings.watchdogDelay = 0ms;
  m_->failoverTimings.watchdogTick = 2s;
  struct Waits {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> asked;
  };
  auto waits = std::make_shared<Waits>();
  m_->failoverTimings.watchdogWait = [waits](const CancelToken& token, std::chrono::milliseconds span) {
    std::size_t count = 0;
    {
      std::lock_guard lock(waits->mu);
      waits->asked.push_back(span);
      count = waits->asked.size();
    }
    // The first three waits pass at once, so that two ticks with their probes are watched; then
    // the watchdog waits for the manager's end.
    return count <= 3 ? true : token.sleepFor(1h);
  };
  m_->trafficSources.readCore = [] { return TrafficReading{}; };
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(lifecycleEventually([&] {
    std::lock_guard lock(waits->mu);
    return waits->asked.size() >= 3;
  }));
  std::lock_guard lock(waits->mu);
  EXPECT_EQ(waits->asked[0], 2000ms) << "the first tick";
  // Each later wait follows a probe that took at least 200 ms of its tick.
  EXPECT_LT(waits->asked[1], 1900ms);
  EXPECT_LT(waits->asked[2], 1900ms);
}

TEST_F(TransitionUpkeepTest, TheFirstDeadProbeTellsThePageTheConnectionIsLostAndALiveOneThatItIsBack) {
  // The tunnel's checks answer 500 while `dead`, 204 otherwise.
  auto dead = std::make_shared<std::atomic<bool>>(true);
  LoopbackHttpServer tunnel([dead](const std::string&) { return CannedResponse{dead->load() ? 500 : 204, ""}; });
  m_->tunnelChecks.urls = {"http://cp.probe.test/generate_204", "http://gstatic.probe.test/generate_204"};
  m_->tunnelChecks.proxy = "http://127.0.0.1:" + std::to_string(tunnel.port());
  m_->tunnelChecks.limit = 2s;
  m_->failoverTimings.watchdogDelay = 0ms;
  m_->failoverTimings.watchdogTick = 20ms;
  m_->trafficSources.readCore = [] { return TrafficReading{}; };
  ASSERT_TRUE(m_->Start(0));
  const auto stateScripts = [this] {
    std::vector<std::string> states;
    for (const auto& script : hooks_.pageScripts()) {
      if (script.find("onConnectionStateChange") != std::string::npos) states.push_back(script);
    }
    return states;
  };
  const std::string lost = "window.onConnectionStateChange && window.onConnectionStateChange(" +
                           toPageJson(reconnectingState()) + ")";
  const std::string back = "window.onConnectionStateChange && window.onConnectionStateChange(" +
                           toPageJson(connectedState()) + ")";
  ASSERT_TRUE(lifecycleEventually([&] { return !stateScripts().empty(); })) << "the page never heard of the dead tunnel";
  EXPECT_EQ(stateScripts().front(), lost);
  EXPECT_NE(m_->GetLatestLog().find("Watchdog: dual tunnel probe failed (1/6)"), std::string::npos);
  ASSERT_TRUE(lifecycleEventually(
      [&] { return m_->GetLatestLog().find("Watchdog: dual tunnel probe failed (3/6)") != std::string::npos; }));
  const std::vector<std::string> told = stateScripts();
  EXPECT_EQ(std::count(told.begin(), told.end(), lost), 1) << "told again at every dead tick";
  dead->store(false);
  ASSERT_TRUE(lifecycleEventually([&] { return stateScripts().back() == back; })) << "the page never heard it is back";
}

TEST_F(TransitionUpkeepTest, AFailbackOrFailoverThatCannotWriteTheDocumentLeavesTheConnectionWatchedOrStopped) {
  struct Case {
    const char* label;
    bool failback;         // else: a failover of the running connection
    bool expectConnected;  // else: cleanly stopped
  };
  const Case cases[] = {
      {"failback", true, true},
      {"failover", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hooks_.clear();
    ASSERT_TRUE(m_->Start(1));
    ASSERT_TRUE(lifecycleEventually([&] { return !fs::exists(configFile()); }));
    {
      std::lock_guard lock(m_->mu);
      m_->inFallbackMode = true;
      m_->fallbackServerIndex = 1;
      m_->originalServerIndex = 0;
      for (ServerProfile& server : m_->servers) server.Available = true;
    }
    fs::create_directories(configFile());  // "config.json" cannot be written now
    if (c.failback) {
      m_->executeSmartFailback();
    } else {
      m_->triggerSmartFailover("test");
    }
    fs::remove_all(configFile());
    if (!c.expectConnected) {
      EXPECT_FALSE(m_->IsRunning());
      EXPECT_EQ(corePid(), 0u);
      EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(m_->IsRunning());
    const std::shared_ptr<CoreProcess> kept = core();
    ASSERT_NE(kept, nullptr);
    ::kill(static_cast<pid_t>(kept->pid()), SIGKILL);
    EXPECT_TRUE(lifecycleEventually([&] { return !m_->IsRunning(); })) << "nobody noticed the kept core's death";
    m_->stopInternal(false);
  }
}

}  // namespace
}  // namespace tavrix::testing
