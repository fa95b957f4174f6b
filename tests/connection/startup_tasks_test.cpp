// The start-up tasks with a script for a core and shortened waits: the automatic connection at
// start (connected, no adapter, its deadline, a user's disconnect), the pending deep link, and the
// sleep-wake watchdog's gaps with an injected clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/log_capture.h"
#include "common/text.h"
#include "lifecycle_fixture.h"
#include "platform/files.h"
#include "shell/backend_api.h"
#include "shell/connect_attempts.h"
#include "shell/startup_tasks.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAutoDisconnected = R"({"status":"disconnected","success":false})";

class StartupTasksTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    m_->lifecycleTimings.configWipe = 10ms;
    m_->lifecycleTimings.mobilityFirstCheck = 1h;
    useFakeCore(FakeCore::RunsUntilInterrupted);
    std::lock_guard lock(m_->mu);
    m_->settings.AutoConnect = true;
    m_->settings.SubURL = "7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90";
    m_->settings.SelectedServer = 2;
  }
  void TearDown() override {
    cancelConnectAttempt();
    EXPECT_TRUE(lifecycleEventually([] { return !isAutoConnecting.load(); }));
    LifecycleTest::TearDown();
  }

  AutoConnectOptions fastOptions(bool adapterPresent) {
    AutoConnectOptions options;
    options.timings.autoConnectTick = 5ms;
    options.timings.adapterWait = 40ms;
    options.timings.autoConnectSettle = 0ms;
    options.physicalAdapterPresent = [adapterPresent] { return adapterPresent; };
    return options;
  }
  // The state changes the page received, as their JSON texts.
  std::vector<std::string> stateChanges() {
    std::vector<std::string> out;
    const std::string prefix = "window.onConnectionStateChange && window.onConnectionStateChange(";
    for (const auto& script : hooks_.pageScripts()) {
      if (startsWith(script, prefix)) out.push_back(script.substr(prefix.size(), script.size() - prefix.size() - 1));
    }
    return out;
  }
  bool attemptEnded() { return !isAutoConnecting.load() && !connectAttemptUnderWay(); }
  // The attempt tells the page it ended without a connection only after it has ended, so a test
  // of that message waits for both.
  bool attemptEndedDisconnected() {
    if (!attemptEnded()) return false;
    const auto changes = stateChanges();
    return std::find(changes.begin(), changes.end(), kAutoDisconnected) != changes.end();
  }
};

TEST_F(StartupTasksTest, WithAStoredKeyTheAttemptConnectsTheSelectedServerWithAndWithoutAnAdapter) {
  for (const bool adapter : {true, false}) {
    SCOPED_TRACE(adapter ? "adapter present" : "no adapter: connects after the wait");
    hooks_.clear();
    ASSERT_TRUE(startAutoConnect(m_, fastOptions(adapter)));
    EXPECT_TRUE(isAutoConnecting.load() || m_->IsRunning());
    ASSERT_TRUE(lifecycleEventually([&] { return attemptEnded(); }));
    EXPECT_TRUE(m_->IsRunning());
    {
      std::lock_guard lock(m_->mu);
      EXPECT_EQ(m_->currentServerIndexLocked(), 2);
    }
    EXPECT_THAT(stateChanges(), Contains(R"({"status":"connected","success":true})"));
    EXPECT_THAT(stateChanges(), Not(Contains(kAutoDisconnected)));
    m_->stopInternal(false);
  }
}

TEST_F(StartupTasksTest, NothingStartsWithoutTheSettingOrWithoutAKey) {
  struct Case {
    const char* name;
    bool autoConnect;
    const char* key;
  };
  const Case cases[] = {{"setting off", false, "7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90"}, {"no key", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(m_->mu);
      m_->settings.AutoConnect = c.autoConnect;
      m_->settings.SubURL = c.key;
    }
    EXPECT_FALSE(startAutoConnect(m_, fastOptions(true)));
    EXPECT_FALSE(isAutoConnecting.load());
    EXPECT_FALSE(connectAttemptUnderWay());
  }
}

TEST_F(StartupTasksTest, AConnectionThatComesUpAfterTheDeadlineIsStoppedAgain) {
  m_->lifecycleTimings.settle = 300ms;  // the start outlasts the deadline
  AutoConnectOptions options = fastOptions(true);
  options.timings.autoConnectDeadline = 50ms;
  ASSERT_TRUE(startAutoConnect(m_, options));
  ASSERT_TRUE(lifecycleEventually([&] { return attemptEndedDisconnected(); }));
  EXPECT_FALSE(m_->IsRunning());
  EXPECT_EQ(corePid(), 0u);
  EXPECT_THAT(stateChanges(), Not(Contains(HasSubstr(R"("status":"connected")"))));
}

TEST_F(StartupTasksTest, TheUsersDisconnectCancelsTheAttemptAndNoConnectionRemains) {
  AutoConnectOptions options = fastOptions(true);
  options.timings.autoConnectSettle = 1h;  // held in the settling wait until the user acts
  ASSERT_TRUE(startAutoConnect(m_, options));
  // The page sees the attempt running.
  ASSERT_TRUE(lifecycleEventually(
      [&] { return !stateChanges().empty() && stateChanges().back() == R"({"auto":true,"status":"connecting"})"; }));
  auto api = BackendAPI::create(m_);
  EXPECT_TRUE(api->IsAutoConnecting());
  api->Disconnect();
  ASSERT_TRUE(lifecycleEventually([&] { return attemptEndedDisconnected(); }));
  EXPECT_TRUE(api->waitForBackgroundTasks(kLifecyclePatience));
  EXPECT_FALSE(api->IsAutoConnecting());
  EXPECT_FALSE(m_->IsRunning());
  EXPECT_THAT(stateChanges(), Contains(R"({"status":"disconnected","success":true})"));
  EXPECT_THAT(stateChanges(), Not(Contains(HasSubstr(R"("status":"connected")"))));
}

TEST_F(StartupTasksTest, APendingDeepLinkIsTakenOnceAndAnUnsafeOneIsDropped) {
  struct Case {
    const char* name;
    const char* fileText;
    bool taken;
    const char* storedKey;
    const char* pageHears = "";
    const char* storedBefore = "7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90";
  };
  const Case cases[] = {
      {"another key over the stored one: only the page's confirmation", "  tavrix://import?key=https://sub.example.org/abc\n",
       true, "7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90",
       "window.onDeepLinkConfirmationRequired && window.onDeepLinkConfirmationRequired(\"https://sub.example.org/abc\")"},
      {"the first key is stored", "tavrix://import?key=https://sub.example.org/abc", true, "https://sub.example.org/abc",
       "window.onDeepLinkReceived && window.onDeepLinkReceived(\"https://sub.example.org/abc\")", ""},
      {"an address on this machine", "tavrix://import?key=https://127.0.0.1/sub", false,
       "7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90"},
      {"plain HTTP", "tavrix://import?key=http://sub.example.org/abc", false, "7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.clear();
    {
      std::lock_guard lock(m_->mu);
      m_->settings.SubURL = c.storedBefore;
    }
    const fs::path file = m_->appDir / "pending_deeplink.txt";
    ASSERT_TRUE(platform::writeFile(file, c.fileText));
    EXPECT_EQ(pickUpPendingDeepLink(*m_, m_->appDir), c.taken);
    EXPECT_FALSE(fs::exists(file)) << "the file is deleted either way";
    EXPECT_EQ(m_->GetSettings().SubURL, c.storedKey);
    const std::string callback = c.pageHears;
    if (c.taken) {
      EXPECT_TRUE(lifecycleEventually([&] {
        const auto scripts = hooks_.pageScripts();
        return std::find(scripts.begin(), scripts.end(), callback) != scripts.end();
      }));
    } else {
      EXPECT_THAT(hooks_.pageScripts(), Not(Contains(HasSubstr("onDeepLink"))));
    }
    EXPECT_FALSE(pickUpPendingDeepLink(*m_, m_->appDir)) << "nothing left to take";
  }
}

// ---- the sleep-wake watchdog ----

TEST(ClockGapDetector, OnlyAGapLongerThanTenSecondsBetweenTwoTicksCounts) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  struct Case {
    const char* name;
    std::vector<int> tickSeconds;  // the clock at each tick
    std::vector<int> gapsSeen;     // gaps reported, in seconds
  };
  const Case cases[] = {
      {"regular ticks", {0, 3, 6, 9}, {}},
      {"a 9 s gap", {0, 3, 12}, {}},
      {"a 12 s gap", {0, 3, 15, 18}, {12}},
      {"exactly 10 s", {0, 10}, {}},
      {"two sleeps", {0, 12, 15, 40}, {12, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockGapDetector detector(seconds(10));
    std::vector<int> seen;
    for (const int at : c.tickSeconds) {
      if (auto gap = detector.tick(t0 + seconds(at))) seen.push_back(static_cast<int>(std::chrono::duration_cast<seconds>(*gap).count()));
    }
    EXPECT_EQ(seen, c.gapsSeen);
  }
}

TEST_F(StartupTasksTest, AGapWhileConnectedStartsOneRecoveryAndWhileDisconnectedOnlyLogs) {
  LogCapture log;
  m_->resumeTimings.settle = 1h;  // the recovery itself is not what this test looks at
  handleStandbyGap(m_.get(), std::chrono::milliseconds(12000));
  EXPECT_THAT(log.text(), HasSubstr("[POWER] Modern Standby (S0ix) sleep-wake gap detected (elapsed=12s). Triggering recovery."));
  EXPECT_EQ(m_->resumeGen.load(), 0u) << "disconnected: nothing to recover";

  ASSERT_TRUE(m_->Start(0));
  handleStandbyGap(m_.get(), std::chrono::milliseconds(83500));
  EXPECT_THAT(log.text(), HasSubstr("(elapsed=1m23.5s)"));
  EXPECT_THAT(log.text(), HasSubstr("System Resume detected (reason: S0ix_ClockJump)"));
  EXPECT_EQ(m_->resumeGen.load(), 1u);
}

TEST_F(StartupTasksTest, TheWatchdogTaskReadsItsClockAtEveryTick) {
  LogCapture log;
  // An injected clock that jumps 12 s at its third reading, as after a sleep.
  auto readings = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::system_clock::now();
  StartupTimings timings;
  timings.standbyTick = 5ms;
  const CancelToken lifetime = CancelToken::background().child();
  StartS0ixStandbyWatchdog(
      nullptr, timings,
      [readings, start] {
        const int n = readings->fetch_add(1);
        return start + std::chrono::seconds(n >= 2 ? 12 : 0) + std::chrono::milliseconds(n);
      },
      lifetime);
  ASSERT_TRUE(lifecycleEventually([&] { return log.text().find("sleep-wake gap detected") != std::string::npos; }));
  EXPECT_THAT(log.text(), HasSubstr("(elapsed=12.001s)"));
  lifetime.cancel();
}

}  // namespace
}  // namespace tavrix::testing
