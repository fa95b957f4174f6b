// The connection lifecycle with a script for a core: starting, stopping, restarting, a stop in
// the middle of a start, a core that dies early or late, and what each leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/cancel.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "connection/connection_state.h"
#include "lifecycle_fixture.h"
#include "manager/core_process.h"
#include "model/settings.h"
#include "platform/files.h"
#include "coreproc/process_watch.h"
#include "support/scoped_env.h"
#include "winnet/system_proxy.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;


// The scripts that told the page about the connection (other callbacks left out).
std::vector<std::string> connectionStateScripts(HookRecorder& hooks) {
  std::vector<std::string> scripts;
  for (auto& script : hooks.pageScripts()) {
    // The callback's name stands twice in such a script, in the guard and in the call, but a
    // search for any occurrence still keeps the script once. The scripts stay in the order
    // pageScripts() returned them, which the exact comparisons below rely on.
    if (script.find("onConnectionStateChange") != std::string::npos) scripts.push_back(script);
  }
  return scripts;
}

// Each thing that Start sets up here (process, desktop proxy, pid file) is first seen in place and
// then seen gone after Stop, so a new side effect of Start needs a check in both halves.
TEST_F(LifecycleTest, StartPointsTheProxyAtTheCoreAndStopUndoesEverything) {
  useFakeCore(FakeCore::RunsUntilInterrupted);
  ASSERT_TRUE(m_->Start(-1));
  // The pid is taken while the core runs, because corePid() gives 0 once no core is left and the
  // wait for the process to disappear needs the real number.
  const std::uint32_t pid = corePid();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(m_->IsRunning());
  EXPECT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));
  // A missing pid file reads as an empty string and so fails as a plain mismatch. The trim lets
  // the file end in a newline.
  EXPECT_EQ(trim(platform::readFile(corePidFilePath(m_->appDir)).value_or("")), std::to_string(pid));
  // The document names the user: it is wiped once the core has had time to read it.
  EXPECT_TRUE(lifecycleEventually([&] { return !fs::exists(configFile()); }));

  ASSERT_TRUE(m_->Stop());
  EXPECT_FALSE(m_->IsRunning());
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(pid), kLifecyclePatience));
  EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt);
  EXPECT_FALSE(fs::exists(corePidFilePath(m_->appDir)));
  EXPECT_FALSE(fs::exists(configFile()));
}

// A start that is turned away still returns success, so only the unchanged generation, server
// index and pid show that nothing happened.
TEST_F(LifecycleTest, StartWhileRunningOrStartingChangesNothing) {
  useFakeCore(FakeCore::RunsUntilInterrupted);
  ASSERT_TRUE(m_->Start(0));
  const std::uint32_t pid = corePid();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_->mu);
    generation = m_->connectGen;
  }
  // Index 2 differs from the running server 0: a start that wrongly went ahead would show up as
  // SelectedServer 2 and a higher connectGen.
  EXPECT_TRUE(m_->Start(2));  // running
  {
    std::lock_guard lock(m_->mu);
    EXPECT_EQ(m_->connectGen, generation);
    EXPECT_EQ(m_->settings.SelectedServer, 0);
    m_->isStarting = true;  // another start in progress
  }
  EXPECT_TRUE(m_->Start(1));
  std::lock_guard lock(m_->mu);
  EXPECT_EQ(m_->connectGen, generation);
  EXPECT_TRUE(m_->isStarting) << "an early return must leave the other start's flag alone";
  // A null cmd counts as pid 0, which fails the comparison with the running core's pid instead of
  // crashing the test.
  EXPECT_EQ(m_->cmd ? m_->cmd->pid() : 0u, pid);
  // The test raised this flag itself and no real start will lower it, so it is taken back here.
  m_->isStarting = false;
}

TEST_F(LifecycleTest, StopDuringTheSettlingDelayCancelsTheStartAndLeavesNothingRunning) {
  useFakeCore(FakeCore::RunsUntilInterrupted);
  // Five seconds leave ample room for the stop to land inside the delay. Start blocks for that
  // time, which is why it runs on a thread of its own.
  m_->lifecycleTimings.settle = 5s;
  auto start = std::async(std::launch::async, [&] { return m_->Start(-1); });
  // The pid has to be visible before Start returns, or a stop would have no core to end. If this
  // assertion fails, the future's destructor still waits for Start, so the thread does not outlive
  // the test body.
  ASSERT_TRUE(lifecycleEventually([&] { return corePid() != 0; })) << "the core is never published";
  const std::uint32_t pid = corePid();
  m_->stopInternal(false);
  // get() waits for Start to return, so the checks below see what the cancelled start left behind
  // and not a state it is still changing.
  const auto result = start.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kStartCancelledText);
  EXPECT_FALSE(m_->IsRunning());
  EXPECT_EQ(corePid(), 0u);
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(pid), kLifecyclePatience));
  EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt);
}

// The same event, a core exit, has two outcomes, depending on whether the connection was already
// confirmed: a failure told to the tray and the page, or a failover that leaves the page alone.
TEST_F(LifecycleTest, ACoreThatDiesEarlyIsAFailedStartAndOneThatDiesLaterFailsOver) {
  struct Case {
    const char* label;
    FakeCore core;
    // How long the core must live before the connection counts as confirmed. One hour keeps the
    // first case always on the early side; 200 ms lets the second one get past it quickly.
    std::chrono::milliseconds stable;
    std::vector<std::string> expectedCalls;
    bool pageTold;
  };
  const Case cases[] = {
      // "disable": the kill switch is off, and a start makes sure it is released.
      {"dies before it counts as stable", FakeCore::ExitsAtOnce, std::chrono::hours(1),
       {"disable", std::string("tray:") + kStartupFailureBalloon}, true},
      // It ends only once the connection was confirmed, however long that takes on a busy machine.
      {"dies after it counted as stable", FakeCore::ExitsWhenReleased, 200ms,
       {"disable", "failover:process exit (exit status 3)"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    useFakeCore(c.core);
    m_->lifecycleTimings.stable = c.stable;
    // All cases share one manager and one recorder, so calls from the case before would otherwise
    // spoil the exact comparison.
    hooks_.clear();
    // Start succeeds even with the core that exits at once. The failure is reported afterwards
    // through the hooks and the page, not by the return value.
    ASSERT_TRUE(m_->Start(0));
    if (c.core == FakeCore::ExitsWhenReleased) {
      // Releasing the core before this flag is set would make its exit an early one, with the
      // balloon in place of the failover call.
      ASSERT_TRUE(lifecycleEventually([&] {
        std::lock_guard lock(m_->mu);
        return m_->hasConnectedSuccessfully;
      }));
      releaseFakeCore();
    }
    // Waiting for at least the expected number and then comparing the whole list also catches a
    // surplus call that has already arrived.
    ASSERT_TRUE(lifecycleEventually([&] { return hooks_.calls().size() >= c.expectedCalls.size(); }))
        << "the exit was never handled";
    EXPECT_EQ(hooks_.calls(), c.expectedCalls);
    EXPECT_FALSE(m_->IsRunning());
    if (c.pageTold) {
      // The page script is waited for separately, since the hook calls may be complete before it
      // is recorded.
      EXPECT_TRUE(lifecycleEventually([&] { return !connectionStateScripts(hooks_).empty(); }));
      EXPECT_THAT(connectionStateScripts(hooks_),
                  ElementsAre("window.onConnectionStateChange && window.onConnectionStateChange("
                              "{\"error\":\"Ошибка запуска сетевого драйвера VPN\",\"status\":\"disconnected\","
                              "\"success\":false})"));
      EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt) << "a failed start leaves no proxy behind";
    } else {
      EXPECT_THAT(connectionStateScripts(hooks_), IsEmpty());
    }
    m_->stopInternal(false);
  }
}

// A plain start records "enable", "wan". A restart records one more "enable" in front and no
// "disable", so traffic is not let out while the core is being replaced.
TEST_F(LifecycleTest, RestartKeepsTheKillSwitchArmedAndStopReleasesIt) {
  useFakeCore(FakeCore::RunsUntilInterrupted);
  {
    std::lock_guard lock(m_->mu);
    m_->settings.KillSwitch = true;
    m_->settings.RoutingMode = "smart";
  }
  ASSERT_TRUE(m_->Start(1));
  EXPECT_THAT(hooks_.calls(), ElementsAre("enable", "wan"));
  const std::uint32_t first = corePid();

  hooks_.clear();
  ASSERT_TRUE(m_->Restart());
  EXPECT_THAT(hooks_.calls(), ElementsAre("enable", "enable", "wan")) << "never released between stop and start";
  // A new pid proves that the core was really replaced and that Restart did not return early like
  // a Start on a running connection.
  EXPECT_NE(corePid(), first);
  {
    std::lock_guard lock(m_->mu);
    EXPECT_EQ(m_->settings.SelectedServer, 1);
  }

  hooks_.clear();
  ASSERT_TRUE(m_->Stop());
  EXPECT_THAT(hooks_.calls(), ElementsAre("disable"));
}

TEST_F(LifecycleTest, AStopInANewMonthStartsTheMonthlyTotalsAgain) {
  useFakeCore(FakeCore::RunsUntilInterrupted);
  // 2027-01-04 00:00 UTC, January in every time zone: the session ends in a month after the totals' one.
  const WallTime january = WallTime(std::chrono::seconds(1799020800));
  m_->trafficSources.now = [january] { return january; };
  // Every reading gives the same totals, so each session is worth exactly 4096 bytes down and 1024
  // up.
  m_->trafficSources.readCore = [] { return TrafficReading{4096, 1024}; };  // what the core moved
  {
    std::lock_guard lock(m_->mu);
    m_->settings.MonthlyMonth = "2026-12";
    m_->settings.MonthlyBytesDown = 777;
    m_->settings.MonthlyBytesUp = 55;
  }
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(m_->Stop());
  {
    std::lock_guard lock(m_->mu);
    EXPECT_EQ(m_->settings.MonthlyMonth, "2027-01");
    EXPECT_EQ(m_->settings.MonthlyBytesDown, 4096u) << "December's 777 bytes are not January's";
    EXPECT_EQ(m_->settings.MonthlyBytesUp, 1024u);
  }
  const Json saved = Json::parse(platform::readFile(settingsFilePath(m_->appDir)).value_or("{}"));
  EXPECT_EQ(saved.value("monthlyMonth", ""), "2027-01");
  EXPECT_EQ(saved.value("monthlyBytesDown", 0u), 4096u);
  EXPECT_EQ(saved.value("monthlyBytesUp", 0u), 1024u);

  // A second session in the same month adds to it.
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(m_->Stop());
  std::lock_guard lock(m_->mu);
  EXPECT_EQ(m_->settings.MonthlyMonth, "2027-01");
  // The stored month now equals the session's, so the totals add up: 4096 + 4096 = 8192 down and
  // 1024 + 1024 = 2048 up.
  EXPECT_EQ(m_->settings.MonthlyBytesDown, 8192u);
  EXPECT_EQ(m_->settings.MonthlyBytesUp, 2048u);
}

TEST_F(LifecycleTest, AnIndexOutOfRangeStartsTheFirstServerAndSavesIt) {
  useFakeCore(FakeCore::RunsUntilInterrupted);
  {
    std::lock_guard lock(m_->mu);
    // Beginning at 2 makes the expected 0 a real change: neither the old choice nor the requested
    // 9 may survive.
    m_->settings.SelectedServer = 2;
  }
  ASSERT_TRUE(m_->Start(9));
  std::lock_guard lock(m_->mu);
  EXPECT_EQ(m_->settings.SelectedServer, 0);
  // The space after the colon is part of the match, so this also depends on the settings being
  // written in indented form.
  EXPECT_THAT(platform::readFile(settingsFilePath(m_->appDir)).value_or(""), HasSubstr("\"selectedServer\": 0"));
}

TEST_F(LifecycleTest, AMissingCoreThatCannotBeDownloadedFailsAndReleasesTheKillSwitch) {
  // No core file, no local copy and no service to download one from (the fixture's).
  {
    std::lock_guard lock(m_->mu);
    m_->settings.KillSwitch = true;
  }
  const auto result = m_->Start(0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kCoreDownloadingText);
  // The kill switch is armed before the core is found to be missing, so the failing start has to
  // release it again, or the user would stay cut off.
  EXPECT_THAT(hooks_.calls(), ElementsAre("enable", "disable"));
  EXPECT_FALSE(m_->IsRunning());
  std::lock_guard lock(m_->mu);
  // A flag left set would make the next Start return early as if another one were in progress.
  EXPECT_FALSE(m_->isStarting);
}

TEST_F(LifecycleTest, NoKeyAndNoServersAsksForAKey) {
  // With a usable core in place, the missing servers are what makes this start fail.
  useFakeCore(FakeCore::RunsUntilInterrupted);
  {
    std::lock_guard lock(m_->mu);
    m_->servers.clear();
    m_->rawConfigs.clear();
  }
  const auto result = m_->Start(-1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kNoSubscriptionText);
  EXPECT_EQ(corePid(), 0u);
}

}  // namespace
}  // namespace tavrix::testing
