// The hot reload with a script for a core: the core replaced under a running connection, what
// carries over (session totals, system proxy, kill switch), reloads that do nothing, reloads that
// queue, and reloads whose document or core fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/text.h"
#include "connection/connection_state.h"
#include "coreproc/process_watch.h"
#include "lifecycle_fixture.h"
#include "manager/core_process.h"
#include "platform/files.h"
#include "winnet/system_proxy.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;


// Matches the quoted word, so only a JSON string value of exactly "disconnected" counts, not the
// bare word elsewhere in a script. The matches keep the order in which the page got them, and an
// empty result means that the page never saw the connection drop.
std::vector<std::string> disconnectedScripts(HookRecorder& hooks) {
  std::vector<std::string> found;
  for (const std::string& script : hooks.pageScripts()) {
    if (script.find("\"disconnected\"") != std::string::npos) found.push_back(script);
  }
  return found;
}

// Fixture for reloads over a script core. The counters come from two numbers the test sets by
// hand, whichever core is running, so a test that cares about a new core's own count has to reset
// them after the reload.
class HotReloadTest : public LifecycleTest {
 protected:
  void SetUp() override {
    // The base goes first: the lines below already change the manager behind m_.
    LifecycleTest::SetUp();
    shortenReloadWaits();
    m_->trafficSources.readCore = [this] { return TrafficReading{coreDown_.load(), coreUp_.load()}; };
  }

  // Connected to `server` with the script core, its document already wiped.
  void connect(int server) {
    useFakeCore(FakeCore::RunsUntilInterrupted);
    ASSERT_TRUE(m_->Start(server));
    // Waits for the start's own wipe. Otherwise a later check of the config file could see the
    // first document instead of the reload's, or the test could not put something else at that
    // path.
    ASSERT_TRUE(lifecycleEventually([&] { return !fs::exists(configFile()); }));
  }

  // Replaces the core program for the next launch without touching the running script's file.
  void replaceCoreProgram(FakeCore behaviour) {
    // The new script is written under a sibling name by pointing xrayBinPath there for a moment.
    // The path is put back before the rename, so the next launch finds the new program under the
    // usual name.
    const fs::path running = m_->xrayBinPath;
    const fs::path fresh = running.parent_path() / "xray.next";
    m_->xrayBinPath = fresh;
    useFakeCore(behaviour);
    m_->xrayBinPath = running;
    // A rename within one directory swaps the name in one step. The running script keeps the file
    // it has open, whereas writing over that file could change what the old core executes.
    fs::rename(fresh, running);
  }

  // The connection generation, read under the manager's lock. It is 0 before the first start and
  // goes up by one for each reload that really replaces the core, so comparing two readings tells
  // a reload that ran from one that did nothing.
  std::uint64_t generation() {
    std::lock_guard lock(m_->mu);
    return m_->connectGen;
  }

  std::atomic<std::uint64_t> coreDown_{0}, coreUp_{0};
};

// Follows one reload through everything it must carry over: a new pid in memory and in the pid
// file, one generation step, the proxy set again, and totals that go on from the old core's 5000
// down and 700 up.
TEST_F(HotReloadTest, ReplacesTheCoreWithoutADisconnectAndCarriesTheSessionOn) {
  connect(0);
  const std::uint32_t oldPid = corePid();
  const std::uint64_t oldGeneration = generation();
  coreDown_ = 5000;
  coreUp_ = 700;
  {
    std::lock_guard lock(m_->mu);
    // Set directly under the lock rather than through UpdateSettings, which would start a reload
    // of its own and spoil the count of one generation step.
    m_->settings.SelectedServer = 2;
  }
  (void)ClearSystemProxy();  // the reload points the proxy at the core again
  // Drops what the connect recorded, so the checks on calls and page scripts at the end speak of
  // the reload alone.
  hooks_.clear();

  ASSERT_TRUE(m_->HotReloadRouting());
  const std::uint32_t newPid = corePid();
  EXPECT_NE(newPid, 0u);
  EXPECT_NE(newPid, oldPid);
  EXPECT_TRUE(m_->IsRunning());
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(oldPid), kLifecyclePatience));
  EXPECT_EQ(generation(), oldGeneration + 1);
  EXPECT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));
  EXPECT_EQ(trim(platform::readFile(corePidFilePath(m_->appDir)).value_or("")), std::to_string(newPid));
  EXPECT_TRUE(lifecycleEventually([&] { return !fs::exists(configFile()); })) << "the new document is never wiped";
  {
    // The old core's counters are the session's base now; the speed sampling starts from them.
    std::lock_guard lock(m_->mu);
    // The base and the last sample must both move. With the base alone at 5000, the next speed
    // sample would count the old core's bytes as new traffic.
    EXPECT_EQ(m_->sessionBaseDown.load(), 5000u);
    EXPECT_EQ(m_->sessionBaseUp.load(), 700u);
    EXPECT_EQ(m_->lastDown, 5000u);
    EXPECT_EQ(m_->lastUp, 700u);
    EXPECT_EQ(m_->settings.SelectedServer, 2);
  }
  coreDown_ = 100;  // the new core counts from zero
  coreUp_ = 10;
  // Shown total is base plus the core's current count: 5000 + 100 = 5100 down, 700 + 10 = 710 up.
  const RealTrafficStats shown = m_->GetRealTraffic();
  EXPECT_EQ(shown.BytesDown, 5100u);
  EXPECT_EQ(shown.BytesUp, 710u);

  // Confirmation arrives after HotReloadRouting has returned. Waiting for it here lets the checks
  // below also catch a disconnect reported late.
  EXPECT_TRUE(lifecycleEventually([&] { return m_->GetLatestLog().find("HotReloadRouting: tunnel confirmed stable") !=
                                            std::string::npos; }));
  EXPECT_THAT(m_->GetLatestLog(), HasSubstr(strf("HotReloadRouting: Xray core successfully hot-reloaded in-place "
                                                 "(PID: %u)", newPid)));
  EXPECT_THAT(disconnectedScripts(hooks_), IsEmpty());
  EXPECT_THAT(hooks_.calls(), IsEmpty()) << "kill switch off: nothing to keep armed";
}

// The counters each core's metrics endpoint answers with: every core counts its own traffic from
// zero, and the core that answers is the one the pid file names while that process lives.
class PerCoreCounters {
 public:
  void set(std::uint32_t pid, TrafficReading reading) {
    std::lock_guard lock(mu_);
    readings_[pid] = reading;
  }
  // Answers as the core named in the pid file would. A missing or empty file, a dead process and a
  // pid with no reading set all give zeros. The lock is taken only for the map, after the file and
  // process checks.
  TrafficReading read(const fs::path& pidFile) {
    const std::string text = trim(platform::readFile(pidFile).value_or(""));
    const std::uint32_t pid = text.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(text));
    if (pid == 0 || !isRunning(static_cast<pid_t>(pid))) return {};  // no core answers
    std::lock_guard lock(mu_);
    const auto found = readings_.find(pid);
    return found == readings_.end() ? TrafficReading{} : found->second;
  }

 private:
  std::mutex mu_;
  std::map<std::uint32_t, TrafficReading> readings_;
};

TEST_F(HotReloadTest, CoreReplacementKeepsTheTotalGrowingWithoutASpeedJump) {
  PerCoreCounters counters;
  // Time moves only when the test moves it, so each speed is an exact division and can be compared
  // without a tolerance.
  std::atomic<std::int64_t> clockMs{1797422400000};
  m_->trafficSources.now = [&] { return WallTime(std::chrono::milliseconds(clockMs.load())); };
  m_->trafficSources.readCore = [&] { return counters.read(corePidFilePath(m_->appDir)); };
  auto pollAfter = [&](std::chrono::milliseconds elapsed) {
    clockMs += elapsed.count();
    return m_->GetRealTraffic();
  };
  connect(0);
  const std::uint32_t oldPid = corePid();
  counters.set(oldPid, {4000, 400});
  const RealTrafficStats before = pollAfter(1s);
  EXPECT_EQ(before.BytesDown, 4000u);
  EXPECT_DOUBLE_EQ(before.SpeedDown, 4000);

  // These 2000 bytes are seen by no poll. Only the reload's own last reading of the old core can
  // bring them into the session, which makes the base 6000.
  counters.set(oldPid, {6000, 600});  // what the old core moved after the last poll
  clockMs += 500;
  ASSERT_TRUE(m_->HotReloadRouting());
  const std::uint32_t newPid = corePid();
  ASSERT_NE(newPid, oldPid);
  ASSERT_TRUE(waitUntilGone(static_cast<pid_t>(oldPid), kLifecyclePatience));
  counters.set(newPid, {500, 50});  // the new core counts from zero

  // One second has passed since the last poll, 500 ms before the reload and 500 ms after. The
  // total is 6000 + 500 = 6500, and the speed is 6500 - 6000 over that second, 500. Sampling still
  // from 4000 would show 2500.
  const RealTrafficStats afterReload = pollAfter(500ms);
  EXPECT_EQ(afterReload.BytesDown, 6500u) << "the old core's bytes stay in the session";
  EXPECT_EQ(afterReload.BytesUp, 650u);
  EXPECT_DOUBLE_EQ(afterReload.SpeedDown, 500) << "only what the new core moved since the reload";
  EXPECT_DOUBLE_EQ(afterReload.SpeedUp, 50);

  counters.set(newPid, {1500, 150});
  const RealTrafficStats later = pollAfter(1s);
  EXPECT_EQ(later.BytesDown, 7500u);
  EXPECT_DOUBLE_EQ(later.SpeedDown, 1000);
  EXPECT_DOUBLE_EQ(later.SpeedUp, 100);

  ASSERT_TRUE(m_->Stop());
  std::lock_guard lock(m_->mu);
  // The stop books the base plus the last core's count: 6000 + 1500 down, 600 + 150 up.
  EXPECT_EQ(m_->settings.MonthlyBytesDown, 7500u) << "the month gets both cores' traffic";
  EXPECT_EQ(m_->settings.MonthlyBytesUp, 750u);
}

TEST_F(HotReloadTest, KeepsTheKillSwitchArmedAndLiftsOnlyTheWanBlock) {
  {
    std::lock_guard lock(m_->mu);
    m_->settings.KillSwitch = true;
    // The mode decides the calls expected below: "smart" lifts the WAN block once the proxy is
    // set, while "global" keeps it.
    m_->settings.RoutingMode = "smart";
  }
  connect(1);
  hooks_.clear();
  ASSERT_TRUE(m_->HotReloadRouting());
  // Armed again before the old core goes, the WAN block lifted once the proxy points at the new
  // core, and again once the new core is confirmed.
  EXPECT_TRUE(lifecycleEventually([&] { return hooks_.calls().size() >= 3; }));
  // The exact list also proves that the kill switch is never fully disabled during a reload.
  EXPECT_THAT(hooks_.calls(), ElementsAre("enable", "wan", "wan"));
}

TEST_F(HotReloadTest, ARoutingChangeInTheSettingsReloadsTheRunningCore) {
  connect(0);
  const std::uint32_t oldPid = corePid();
  AppSettings next = m_->GetSettings();
  // Flips whichever mode is set, so the change is real whatever the fixture's default.
  next.RoutingMode = next.RoutingMode == "global" ? "smart" : "global";
  EXPECT_TRUE(m_->UpdateSettings(next).hotReload);
  // UpdateSettings only reports that a reload is due; the reload itself runs in the background, so
  // the log is polled for it.
  ASSERT_TRUE(lifecycleEventually([&] { return hotReloadedCorePids(m_->GetLatestLog()).size() == 1; }))
      << "the settings change never reloaded the core";
  EXPECT_EQ(hotReloadedCorePids(m_->GetLatestLog()).front(), corePid());
  EXPECT_NE(corePid(), oldPid);
}

TEST_F(HotReloadTest, DoesNothingWhileDisconnectedOrWhileAStartRuns) {
  {
    SCOPED_TRACE("disconnected");
    EXPECT_TRUE(m_->HotReloadRouting());
    EXPECT_EQ(generation(), 0u);
    EXPECT_FALSE(m_->IsRunning());
    EXPECT_FALSE(fs::exists(configFile())) << "no document was written";
  }
  {
    SCOPED_TRACE("a start in its settling delay");
    useFakeCore(FakeCore::RunsUntilInterrupted);
    // Holds the start in its delay long enough for the reload to arrive in the middle of it.
    m_->lifecycleTimings.settle = 2s;
    auto start = std::async(std::launch::async, [&] { return m_->Start(0); });
    ASSERT_TRUE(lifecycleEventually([&] { return corePid() != 0; })) << "the start never published its core";
    const std::uint32_t pid = corePid();
    const std::uint64_t before = generation();
    // Doing nothing counts as success here. The unchanged generation and pid are what show that
    // the reload kept out of the start's way.
    EXPECT_TRUE(m_->HotReloadRouting());
    EXPECT_EQ(generation(), before);
    EXPECT_EQ(corePid(), pid);
    EXPECT_TRUE(start.get()) << "the reload disturbed the start";
    EXPECT_EQ(corePid(), pid);
  }
}

TEST_F(HotReloadTest, TwoReloadsRequestedTogetherRunOneAfterTheOtherAndLeaveOneCore) {
  connect(0);
  const std::uint32_t first = corePid();
  const std::uint64_t before = generation();
  auto a = std::async(std::launch::async, [&] { return m_->HotReloadRouting(); });
  auto b = std::async(std::launch::async, [&] { return m_->HotReloadRouting(); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // Two steps mean that neither request was dropped or merged into the other, even though both
  // came from separate threads.
  EXPECT_EQ(generation(), before + 2);
  const std::vector<std::uint32_t> reloaded = hotReloadedCorePids(m_->GetLatestLog());
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded[1], corePid()) << "the second reload replaced the first one's core";
  EXPECT_TRUE(isRunning(static_cast<pid_t>(reloaded[1])));
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(first), kLifecyclePatience));
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(reloaded[0]), kLifecyclePatience));
}

TEST_F(HotReloadTest, AReloadedCoreThatDiesEarlyIsAFailedReloadAndOneOfAConfirmedConnectionFailsOver) {
  struct Case {
    const char* label;
    bool confirmedBefore;
    std::vector<std::string> expectedCalls;
    bool pageTold;
  };
  const Case cases[] = {
      {"not confirmed yet", false, {std::string("tray:") + kReloadFailureBalloon}, true},
      {"confirmed before the reload", true, {"failover:process exit (exit status 3)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // 20 ms lets the first connection be confirmed; an hour keeps it unconfirmed for the whole
    // case.
    m_->lifecycleTimings.stable = c.confirmedBefore ? 20ms : 1h;
    // Keeps the reloaded core from being confirmed before its exit is handled, so the outcome
    // depends only on the earlier confirmation.
    m_->lifecycleTimings.reloadStable = 1h;
    connect(0);
    if (c.confirmedBefore) {
      ASSERT_TRUE(lifecycleEventually([&] {
        std::lock_guard lock(m_->mu);
        return m_->hasConnectedSuccessfully;
      }));
    }
    replaceCoreProgram(FakeCore::ExitsAtOnce);
    hooks_.clear();
    // The reload succeeds because the program did launch. Its exit is noticed afterwards, which is
    // why the calls are awaited.
    ASSERT_TRUE(m_->HotReloadRouting());
    ASSERT_TRUE(lifecycleEventually([&] { return hooks_.calls().size() >= c.expectedCalls.size(); }))
        << "the new core's exit was never handled";
    EXPECT_EQ(hooks_.calls(), c.expectedCalls);
    EXPECT_FALSE(m_->IsRunning());
    if (c.pageTold) {
      // The page may be told after the tray call that ended the wait above, so this needs a wait
      // of its own.
      EXPECT_TRUE(lifecycleEventually([&] { return !disconnectedScripts(hooks_).empty(); }));
      EXPECT_THAT(disconnectedScripts(hooks_),
                  ElementsAre("window.onConnectionStateChange && window.onConnectionStateChange("
                              "{\"error\":\"Ошибка перезапуска ядра VPN\",\"status\":\"disconnected\","
                              "\"success\":false})"));
      EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt);
      EXPECT_THAT(m_->GetLatestLog(), HasSubstr("ERROR: Xray hot-reloaded core failed. Cleaning up routes..."));
    } else {
      EXPECT_THAT(disconnectedScripts(hooks_), IsEmpty());
    }
    // Both cases share one manager, so the connection is torn down before the next one connects.
    m_->stopInternal(false);
  }
}

TEST_F(HotReloadTest, ACoreThatCannotBeLaunchedEndsTheConnectionCleanlyAndTellsThePage) {
  {
    std::lock_guard lock(m_->mu);
    m_->settings.KillSwitch = true;
    // With "global" routing no WAN lift is expected, which leaves only the two armings in the list
    // of calls.
    m_->settings.RoutingMode = "global";
  }
  connect(0);
  const std::uint32_t oldPid = corePid();
  coreDown_ = 4000;
  hooks_.clear();
  // With the program gone the launch itself fails, after the old core has already been given up.
  // There is nothing to fall back to, so the reload must end the connection.
  fs::remove(m_->xrayBinPath);

  const Result<void> reloaded = m_->HotReloadRouting();
  ASSERT_FALSE(reloaded);
  EXPECT_THAT(reloaded.error().message, HasSubstr("не удалось запустить xray"));
  EXPECT_FALSE(m_->IsRunning());
  EXPECT_EQ(corePid(), 0u);
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(oldPid), kLifecyclePatience));
  EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt) << "no proxy may point at a core that is not there";
  EXPECT_THAT(hooks_.calls(), ElementsAre("enable", "enable")) << "armed before and after, never released";
  EXPECT_FALSE(fs::exists(configFile()));
  EXPECT_FALSE(fs::exists(corePidFilePath(m_->appDir)));
  EXPECT_THAT(disconnectedScripts(hooks_), ElementsAre(HasSubstr("\"error\":\"Ошибка перезапуска ядра VPN\"")));
  EXPECT_THAT(m_->GetLatestLog(), HasSubstr("ERROR: HotReloadRouting failed to start xray: "));
  std::lock_guard lock(m_->mu);
  // Exactly 4000 also shows that the session is booked once: the reader still answers 4000, and
  // adding that to the old core's base would give 8000.
  EXPECT_EQ(m_->settings.MonthlyBytesDown, 4000u) << "the ended session is booked";
}

TEST_F(HotReloadTest, ADocumentThatCannotBeWrittenKeepsTheRunningCoreAndItsWatchers) {
  // Keeps the connection unconfirmed, so the core's later exit counts as a failed start and not as
  // a case for failover.
  m_->lifecycleTimings.stable = 1h;
  connect(0);
  const std::uint32_t pid = corePid();
  const std::uint64_t before = generation();
  fs::create_directory(configFile());  // "config.json" cannot be replaced by a file now

  // The document is written before the old core is touched, so this failure leaves the pid and the
  // generation as they were.
  ASSERT_FALSE(m_->HotReloadRouting());
  EXPECT_EQ(corePid(), pid);
  EXPECT_EQ(generation(), before);
  EXPECT_TRUE(m_->IsRunning());

  // The old core is still watched: its end is handled as before.
  hooks_.clear();
  {
    std::lock_guard lock(m_->mu);
    (void)m_->cmd->kill();
  }
  EXPECT_TRUE(lifecycleEventually([&] { return !m_->IsRunning(); })) << "the old core's exit watcher was dropped";
  EXPECT_TRUE(lifecycleEventually([&] { return !hooks_.calls().empty(); }));
  // The startup balloon, not the reload one: after the failed reload the old core is still treated
  // as the original start's.
  EXPECT_THAT(hooks_.calls(), ElementsAre(std::string("tray:") + kStartupFailureBalloon));
  fs::remove(configFile());
}

}  // namespace
}  // namespace tavrix::testing
