// The connection watchdog, failover and failback with a script for a core: the tunnel checks are
// answered by a loopback server standing in for the core's HTTP inbound, the traffic counters and
// the clock are the test's own, and every wait is shortened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "connection/connection_steps.h"
#include "lifecycle_fixture.h"
#include "manager/core_process.h"
#include "platform/files.h"
#include "platform/sim/sim_network_host.h"
#include "support/loopback_http.h"
#include "winnet/physical_route.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// 2026-12-16 12:00:00 UTC: the fixed wall clock of the failover windows.
const WallTime kFailoverNow = WallTime(std::chrono::seconds(1797422400));

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// Answers of the checked endpoint, request by request; after the script, `afterScript`.
struct TunnelScript {
  std::vector<bool> answers;  // true: 204, false: 500
  bool afterScript = false;
};

class FailoverTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    sim::shapeOneEthernet();
    shortenReloadWaits();
    m_->failoverTimings.watchdogDelay = 10ms;
    m_->failoverTimings.watchdogTick = 15ms;
    m_->failoverTimings.failbackInterval = 1h;  // no failback probes unless a test asks
    m_->healthClock = [] { return kFailoverNow; };
    m_->trafficSources.readCore = [this] { return TrafficReading{readDown(), 0}; };
    // "/a" is the scripted endpoint; "/b" is down throughout, so each tick's outcome is "/a"'s.
    m_->tunnelChecks.urls = {"http://cp.probe.test/a/generate_204", "http://gstatic.probe.test/b/generate_204"};
    m_->tunnelChecks.proxy = "http://127.0.0.1:" + std::to_string(tunnelProxy_.port());
    m_->tunnelChecks.limit = 2s;
    m_->directProbeTargets.urls = {"http://127.0.0.1:" + std::to_string(internet_.port()) + "/"};
    m_->connectionHooks.triggerSmartFailover = [this](const std::string& reason) { m_->triggerSmartFailover(reason); };
  }

  // Connected to `server` with the script core, its document already wiped.
  void connect(int server) {
    useFakeCore(FakeCore::RunsUntilInterrupted);
    ASSERT_TRUE(m_->Start(server));
    ASSERT_TRUE(lifecycleEventually([&] { return !fs::exists(configFile()); }));
  }

  void setScript(TunnelScript script) {
    std::lock_guard lock(scriptMu_);
    script_ = std::move(script);
  }

  CannedResponse answerCheck(const std::string& head) {
    if (head.find("/a/generate_204") == std::string::npos) return {500, "down"};
    std::lock_guard lock(scriptMu_);
    const std::size_t index = checksAnswered_++;
    const bool up = index < script_.answers.size() ? script_.answers[index] : script_.afterScript;
    return up ? CannedResponse{204, ""} : CannedResponse{500, "down"};
  }

  std::size_t checksAnswered() {
    std::lock_guard lock(scriptMu_);
    return checksAnswered_;
  }

  std::uint64_t readDown() {
    if (readDownHook_) return readDownHook_();
    return coreDown_.load();
  }

  std::string log() { return m_->GetLatestLog(); }
  // Every session log of the logs folder, oldest name first.
  std::string allSessionLogs() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(m_->appDir / "logs")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const fs::path& file : files) text += platform::readFile(file).value_or("");
    return text;
  }
  bool logShows(const std::string& line) { return log().find(line) != std::string::npos; }

  struct FailoverState {
    bool inFallback;
    int fallback;
    int original;
    std::int64_t selected;
    bool running;
  };
  FailoverState failoverState() {
    std::lock_guard lock(m_->mu);
    return {m_->inFallbackMode, m_->fallbackServerIndex, m_->originalServerIndex, m_->settings.SelectedServer,
            m_->isRunning && m_->cmd != nullptr};
  }

  void markUnavailable(std::initializer_list<int> indexes) {
    std::lock_guard lock(m_->mu);
    for (int index : indexes) m_->servers[static_cast<std::size_t>(index)].Available = false;
  }

  std::vector<std::string> scriptsWith(const std::string& piece) {
    std::vector<std::string> found;
    for (const std::string& script : hooks_.pageScripts()) {
      if (script.find(piece) != std::string::npos) found.push_back(script);
    }
    return found;
  }

  void killCore() {
    const std::uint32_t pid = corePid();
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  }

  void waitUntilStable() {
    ASSERT_TRUE(lifecycleEventually([&] {
      std::lock_guard lock(m_->mu);
      return m_->hasConnectedSuccessfully;
    }));
  }

  std::mutex scriptMu_;
  TunnelScript script_;           // scriptMu_
  std::size_t checksAnswered_ = 0;  // scriptMu_
  std::atomic<std::uint64_t> coreDown_{1000};
  std::function<std::uint64_t()> readDownHook_;
  LoopbackHttpServer tunnelProxy_{[this](const std::string& head) { return answerCheck(head); }};
  LoopbackHttpServer internet_{[](const std::string&) { return CannedResponse{204, ""}; }};
};

TEST_F(FailoverTest, SixDeadTicksMoveTheConnectionToTheNextServerAndASecondExhaustionOnlyLogsTheAntiFlapLine) {
  setScript({{}, false});
  connect(0);
  const std::uint32_t firstCore = corePid();

  ASSERT_TRUE(lifecycleEventually([&] { return logShows("anti-flap active"); })) << log();
  const FailoverState state = failoverState();
  EXPECT_TRUE(state.inFallback);
  EXPECT_EQ(state.fallback, 1);
  EXPECT_EQ(state.original, 0);
  EXPECT_EQ(state.selected, 0) << "the user's own choice stays";
  EXPECT_TRUE(state.running);
  EXPECT_NE(corePid(), firstCore) << "the core was reloaded for the substitute";
  {
    std::lock_guard lock(m_->mu);
    EXPECT_FALSE(m_->servers[0].Available);
    EXPECT_EQ(m_->servers[0].PingMs, -1);
    EXPECT_EQ(m_->lastFailoverTime, kFailoverNow);
  }
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("Watchdog: dual tunnel probe failed (6/6)"));
  EXPECT_THAT(text, HasSubstr("Watchdog: Auto-Select Failover: Server 'Alpha' unreachable. Switching to 'Beta' (idx 1)..."));
  EXPECT_EQ(occurrences(text, "hot-reloaded in-place"), 1u);
  // The new connection's own watchdog counted its six dead ticks again and then held back, and
  // kept its count so that the next dead tick asks again.
  EXPECT_THAT(text, HasSubstr("Watchdog: anti-flap active (0s since last failover), suppressing rapid failover"));
  ASSERT_TRUE(lifecycleEventually([&] { return logShows("(7/6)"); }));
  // The tray hears first, then the page, from one task.
  EXPECT_TRUE(lifecycleEventually([&] { return !scriptsWith("\"auto\":true").empty(); }));
  EXPECT_THAT(scriptsWith("onServerSwitched"),
              ::testing::ElementsAre(
                  "window.onServerSwitched && window.onServerSwitched("
                  "{\"auto\":true,\"server\":1,\"status\":\"connected\",\"success\":true,\"switched\":true})"));
  EXPECT_THAT(hooks_.calls(), ::testing::Contains("tray:Сервер не отвечает. Выполнен переход на Beta"));
  EXPECT_EQ(failoverState().fallback, 1) << "no second switch within the anti-flap window";
}

TEST_F(FailoverTest, ALiveTickResetsTheCountAndRealTrafficSkipsTheProbe) {
  // Four dead ticks, a live one, five dead ones, then a working tunnel.
  setScript({{false, false, false, false, true, false, false, false, false, false}, true});
  connect(0);
  ASSERT_TRUE(lifecycleEventually([&] { return checksAnswered() >= 12; }));
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("(5/6)"));
  EXPECT_THAT(text, Not(HasSubstr("(6/6)")));
  EXPECT_FALSE(failoverState().inFallback);

  // Traffic: after three dead ticks the counters rise by 64 KiB per tick for three ticks, which
  // resets the count without a probe; then the tunnel is dead again for five ticks.
  hooks_.clear();
  const std::size_t before = checksAnswered();
  std::vector<bool> answers(3, false);
  answers.insert(answers.end(), 5, false);
  answers.push_back(true);
  {
    std::lock_guard lock(scriptMu_);
    script_ = {{}, true};
    script_.answers.assign(before, true);
    script_.answers.insert(script_.answers.end(), answers.begin(), answers.end());
  }
  // The checks answered when each of the three flowing readings was taken, and at the first
  // reading after them: a tick that saw traffic asks no check, so all four are the same.
  std::mutex flowMu;
  std::vector<std::size_t> checksAtFlowingReads;
  std::optional<std::size_t> checksAtFirstQuietRead;
  readDownHook_ = [&]() -> std::uint64_t {
    const std::size_t answered = checksAnswered();
    std::lock_guard lock(flowMu);
    if (answered < before + 3) return coreDown_.load();
    if (checksAtFlowingReads.size() < 3) {
      checksAtFlowingReads.push_back(answered);
      return coreDown_ += 64 * 1024;
    }
    if (!checksAtFirstQuietRead) checksAtFirstQuietRead = answered;
    return coreDown_.load();
  };
  ASSERT_TRUE(lifecycleEventually([&] { return checksAnswered() >= before + 10; })) << log();
  text = log();
  EXPECT_EQ(occurrences(text, "Watchdog: active traffic detected (delta=65536 B), resetting failure counter"), 1u)
      << "logged only when it reset a count";
  {
    std::lock_guard lock(flowMu);
    EXPECT_THAT(checksAtFlowingReads, ::testing::ElementsAre(before + 3, before + 3, before + 3))
        << "a tick with real traffic asks no check";
    EXPECT_EQ(checksAtFirstQuietRead, std::optional<std::size_t>(before + 3));
  }
  EXPECT_THAT(text, Not(HasSubstr("(6/6)")));
  EXPECT_FALSE(failoverState().inFallback);
  readDownHook_ = nullptr;
}

// Six dead ticks that do not switch: the watchdog keeps watching the same core.
struct HeldBackCase {
  const char* name;
  std::function<void(XrayManager&)> arrange;
  std::string expectedLine;
  std::string countAfter;  // the next dead tick's count
};

TEST_F(FailoverTest, SixDeadTicksThatCannotSwitchKeepWatching) {
  const std::vector<HeldBackCase> cases = {
      {"one server only",
       [](XrayManager& m) {
         std::lock_guard lock(m.mu);
         m.servers.resize(1);
         m.rawConfigs.resize(1);
       },
       "Watchdog: dual tunnel probe failed (6/6)", "(1/6)"},
      {"the device itself offline", [](XrayManager&) { sim::setAdapterUp(7, false); },
       "Watchdog: device has no physical network/internet; suppressing auto-failover.", "(1/6)"},
      {"a switch 72.5 s ago",
       [](XrayManager& m) {
         std::lock_guard lock(m.mu);
         m.lastFailoverTime = kFailoverNow - 72500ms;
       },
       "Watchdog: anti-flap active (1m12.5s since last failover), suppressing rapid failover", "(7/6)"},
  };
  for (const HeldBackCase& c : cases) {
    SCOPED_TRACE(c.name);
    setScript({{}, false});
    connect(0);
    const std::uint32_t core = corePid();
    c.arrange(*m_);
    ASSERT_TRUE(lifecycleEventually([&] {
      const std::string text = log();
      const std::size_t held = text.find(c.expectedLine);
      return held != std::string::npos && text.find(c.countAfter, held) != std::string::npos;
    })) << log();
    EXPECT_FALSE(failoverState().inFallback);
    EXPECT_EQ(corePid(), core);
    if (std::string(c.name) == "one server only") {
      std::lock_guard lock(m_->mu);
      EXPECT_FALSE(m_->servers[0].Available) << "marked down while it stays in use";
      EXPECT_EQ(m_->servers[0].PingMs, -1);
    }
    m_->stopInternal(false);
    sim::shapeOneEthernet();
    std::lock_guard lock(m_->mu);
    m_->lastFailoverTime = {};
    ASSERT_TRUE(m_->parseBase64VlessLocked(threeServerSubscription()));
  }
}

TEST_F(FailoverTest, ExhaustionWithEveryOtherServerDownIsolatesTheDeviceByTheKillSwitch) {
  {
    std::lock_guard lock(m_->mu);
    m_->settings.KillSwitch = true;
    m_->saveSettings();  // a start without a key reads the settings file again
  }
  setScript({{}, false});
  connect(0);
  markUnavailable({1, 2});
  ASSERT_TRUE(lifecycleEventually([&] { return !scriptsWith("\"disconnected\"").empty(); })) << log();
  EXPECT_FALSE(failoverState().running) << "the core does not outlive the connection the page was told is gone";
  EXPECT_THAT(scriptsWith("\"disconnected\""),
              ::testing::ElementsAre("window.onConnectionStateChange && window.onConnectionStateChange("
                                     "{\"error\":\"VPN соединение разорвано: L7 Watchdog exhaustion\","
                                     "\"killSwitch\":true,\"status\":\"disconnected\",\"success\":false})"));
  ASSERT_TRUE(lifecycleEventually([&] {
    const auto calls = hooks_.calls();
    return !calls.empty() && calls.back() == "tray:Внимание: Соединение с VPN разорвано! Аварийная защита (Kill Switch) активна.";
  }));
  const auto calls = hooks_.calls();
  EXPECT_EQ(calls[calls.size() - 2], "enable");
  EXPECT_THAT(calls, Not(::testing::Contains("disable")));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("Watchdog: all nodes unavailable on L7/L4; escalating via smart failover..."));
  EXPECT_THAT(text, HasSubstr("KillSwitch: connection dropped, internet isolated for safety"));
  EXPECT_FALSE(enabledDesktopProxyServer().has_value());
}

TEST_F(FailoverTest, ACoreThatEndsMovesTheConnectionToTheNextServerByAFreshStart) {
  setScript({{}, true});
  connect(0);
  waitUntilStable();
  const std::uint32_t first = corePid();
  killCore();
  ASSERT_TRUE(lifecycleEventually([&] {
    const FailoverState state = failoverState();
    return state.running && corePid() != first;
  })) << log();
  const FailoverState state = failoverState();
  EXPECT_TRUE(state.inFallback);
  EXPECT_EQ(state.fallback, 1);
  EXPECT_EQ(state.original, 0);
  EXPECT_EQ(state.selected, 0);
  EXPECT_EQ(enabledDesktopProxyServer(), "http=127.0.0.1:18809;https=127.0.0.1:18809");
  EXPECT_THAT(hooks_.calls(), ::testing::Contains("tray:Переключение на резервный сервер 'Beta'."));
  // The fresh start opened the substitute's own session log; the switch is told in the one before.
  EXPECT_THAT(allSessionLogs(), HasSubstr("[Smart Failover] Primary server connection dropped (process exit (exit "
                                          "status 137)). Auto-switching to server 'Beta' (idx 1)..."));
  EXPECT_TRUE(lifecycleEventually([&] {
    std::lock_guard lock(m_->mu);
    return m_->failbackCancel.has_value();
  })) << "the monitor of the user's server runs";
}

TEST_F(FailoverTest, ACoreThatEndsWithNoSubstituteEndsTheConnection) {
  struct Case {
    bool killSwitch;
    std::string tray;
  };
  for (const Case& c : {Case{false, "tray:Соединение с VPN потеряно."},
                        Case{true, "tray:Внимание: Соединение с VPN разорвано! Аварийная защита (Kill Switch) активна."}}) {
    SCOPED_TRACE(c.killSwitch ? "kill switch on" : "kill switch off");
    hooks_.clear();
    {
      std::lock_guard lock(m_->mu);
      m_->settings.KillSwitch = c.killSwitch;
      m_->saveSettings();  // a start without a key reads the settings file again
    }
    setScript({{}, true});
    connect(0);
    waitUntilStable();
    {
      std::lock_guard lock(m_->mu);
      ASSERT_EQ(m_->settings.KillSwitch, c.killSwitch);
    }
    markUnavailable({1, 2});
    killCore();
    ASSERT_TRUE(lifecycleEventually([&] { return !scriptsWith("VPN соединение разорвано").empty(); })) << log();
    const std::string script = scriptsWith("VPN соединение разорвано").front();
    EXPECT_THAT(script, HasSubstr("\"error\":\"VPN соединение разорвано: process exit ("));
    EXPECT_THAT(script, HasSubstr(c.killSwitch ? "\"killSwitch\":true" : "\"killSwitch\":false"));
    // Other hooks (the tray's state, the page) may be called after the notification.
    ASSERT_TRUE(lifecycleEventually([&] { return std::ranges::count(hooks_.calls(), c.tray) > 0; })) << log();
    EXPECT_FALSE(failoverState().running);
    if (!c.killSwitch) {
      EXPECT_FALSE(enabledDesktopProxyServer().has_value()) << "no proxy left pointing at a core that is gone";
    }
    {
      std::lock_guard lock(m_->mu);
      EXPECT_EQ(m_->sessionStart, WallTime{});
      EXPECT_FALSE(m_->failbackCancel.has_value());
      for (auto& server : m_->servers) server.Available = true;
    }
    m_->stopInternal(false);
  }
}

TEST_F(FailoverTest, AFailureSoonAfterAFailbackRaisesThePenaltyAndAStopEndsFailover) {
  setScript({{}, true});
  connect(0);
  {
    std::lock_guard lock(m_->mu);
    m_->lastFailbackTime = kFailoverNow - 30s;
  }
  m_->triggerSmartFailover("test");
  EXPECT_THAT(log(), HasSubstr("[Anti-Flap] Primary node failed 30s after failback (penalty=1)"));
  EXPECT_EQ(failoverState().fallback, 1);
  EXPECT_EQ(failoverState().original, 0);
  // A further failure moves on and keeps the user's server as the one to return to.
  m_->triggerSmartFailover("again");
  EXPECT_EQ(failoverState().fallback, 2);
  EXPECT_EQ(failoverState().original, 0);
  {
    std::lock_guard lock(m_->mu);
    EXPECT_EQ(m_->failbackPenalty, 1) << "only a failure of the user's own server counts";
  }

  m_->stopInternal(false);
  hooks_.clear();
  m_->triggerSmartFailover("after the stop");
  EXPECT_FALSE(failoverState().inFallback);
  EXPECT_FALSE(failoverState().running);
  EXPECT_TRUE(hooks_.calls().empty());
}

TEST(FailbackInterval, DoublesPerPenaltyUpToEightTimes) {
  const struct {
    int penalty;
    std::chrono::minutes interval;
  } cases[] = {{0, 1min}, {1, 2min}, {2, 4min}, {3, 8min}, {7, 8min}};
  for (const auto& c : cases) {
    EXPECT_EQ(failbackInterval(1min, c.penalty), c.interval) << "penalty " << c.penalty;
  }
}

// The waits the failback monitor asks for. The first `passing` pass at once (the monitor then
// probes); the next one lasts until the monitor's token ends.
class RecordedWaits {
 public:
  explicit RecordedWaits(std::size_t passing) : passing_(passing) {}
  std::function<bool(const CancelToken&, std::chrono::milliseconds)> hook(const std::shared_ptr<RecordedWaits>& self) {
    return [self](const CancelToken& token, std::chrono::milliseconds wait) {
      if (self->record(wait) <= self->passing_) return !token.cancelled();
      return token.sleepFor(std::chrono::hours(1));
    };
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::size_t record(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    waits_.push_back(wait);
    return waits_.size();
  }
  const std::size_t passing_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(FailoverTest, TheFailbackMonitorProbesAtTheIntervalItsPenaltyGives) {
  struct Case {
    const char* name;
    int penalty;
    std::optional<std::chrono::seconds> sinceFailback;  // a failback this long before the failure
    std::chrono::minutes interval;
  };
  const Case cases[] = {
      {"no penalty", 0, std::nullopt, 1min},
      {"penalty 1", 1, std::nullopt, 2min},
      {"penalty 2", 2, std::nullopt, 4min},
      {"penalty 3", 3, std::nullopt, 8min},
      {"penalty 7: eight times at most", 7, std::nullopt, 8min},
      {"a failure 30 s after a failback raises the penalty to 1", 0, 30s, 2min},
  };
  setScript({{}, true});
  m_->failoverTimings.failbackInterval = 1min;
  SetCachedPhysicalRoute(std::nullopt);  // every probe fails at once: the monitor keeps probing
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect(0);
    {
      std::lock_guard lock(m_->mu);
      m_->failbackPenalty = c.penalty;
      m_->lastFailbackTime = c.sinceFailback ? kFailoverNow - *c.sinceFailback : WallTime{};
    }
    const std::size_t probesBefore = occurrences(log(), "[Failback Probe] Primary node");
    const auto waits = std::make_shared<RecordedWaits>(2);
    m_->failoverTimings.failbackWait = waits->hook(waits);
    m_->triggerSmartFailover("test");
    ASSERT_TRUE(lifecycleEventually([&] { return waits->waits().size() >= 3; })) << log();
    EXPECT_THAT(waits->waits(), ::testing::Each(std::chrono::milliseconds(c.interval)));
    EXPECT_EQ(occurrences(log(), "[Failback Probe] Primary node") - probesBefore, 2u) << "one probe after each wait";
    m_->stopInternal(false);
  }
}

TEST_F(FailoverTest, AFailbackMonitorWithoutAPhysicalInterfaceNeverReturns) {
  setScript({{}, true});
  connect(0);
  m_->failoverTimings.failbackInterval = 10ms;
  SetCachedPhysicalRoute(std::nullopt);
  m_->triggerSmartFailover("test");
  std::string address;
  {
    std::lock_guard lock(m_->mu);
    address = m_->servers[0].Address;  // the node's address: port 8443 goes there directly
  }
  ASSERT_TRUE(lifecycleEventually([&] {
    return occurrences(log(), "[Failback Probe] Primary node " + address +
                                  ":8443 still restricted: invalid physical interface index: 0") >= 3;
  })) << log();
  EXPECT_TRUE(failoverState().inFallback);
  EXPECT_EQ(failoverState().fallback, 1);
}

TEST_F(FailoverTest, AFailbackReturnsToTheUsersServer) {
  setScript({{}, true});
  connect(0);
  m_->triggerSmartFailover("test");
  ASSERT_EQ(failoverState().fallback, 1);
  const std::uint32_t substituteCore = corePid();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_->mu);
    generation = m_->connectGen;
  }
  m_->executeSmartFailback();
  const FailoverState state = failoverState();
  EXPECT_FALSE(state.inFallback);
  EXPECT_EQ(state.fallback, -1);
  EXPECT_EQ(state.original, -1);
  EXPECT_TRUE(state.running);
  EXPECT_NE(corePid(), substituteCore);
  {
    std::lock_guard lock(m_->mu);
    EXPECT_EQ(m_->lastFailbackTime, kFailoverNow);
    EXPECT_GT(m_->connectGen, generation);
    EXPECT_FALSE(m_->failbackCancel.has_value());
  }
  EXPECT_THAT(hooks_.calls(), ::testing::Contains("tray:Ограничения связи сняты. Соединение возвращено на 'Alpha'."));
  EXPECT_THAT(log(), HasSubstr("[Smart Failback] Restrictions lifted! Returning to primary server 'Alpha'..."));

  // Not in fallback mode any more: a second call changes nothing.
  hooks_.clear();
  m_->executeSmartFailback();
  EXPECT_TRUE(hooks_.calls().empty());
}

}  // namespace
}  // namespace tavrix::testing
