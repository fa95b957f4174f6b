// The switch between system-proxy and TUN mode, and sleep and wake, with a script for a core: what
// a switch saves and does while disconnected and while connected, a suspend that stops the core,
// resumes that restart it or reload the running one, and a pair of resumes that acts once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/text.h"
#include "coreproc/process_watch.h"
#include "lifecycle_fixture.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// because the search moves on by its length.
std::size_t countOccurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Adds short resume and TUN waits to the lifecycle fixture. The TUN timings are set through a free
// function, not on the manager, so they outlive a test unless TearDown puts them back.
class PowerModeTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    shortenReloadWaits();
    // Resumes that come within this time count as one wake-up. It has to be long enough for two
    // calls in a row, and the tests sleep three times as long to show that no second recovery
    // follows.
    m_->resumeTimings.settle = 150ms;
    m_->resumeTimings.routeRetry = 5ms;
    m_->resumeTimings.routeAttempts = 3;
    TunTimings fast;
    fast.captureRecheckDelay = 1ms;
    fast.adapterLookupInterval = 1ms;
    setTunTimings(fast);
    useFakeCore(FakeCore::RunsUntilInterrupted);
  }
  void TearDown() override {
    LifecycleTest::TearDown();
    // The route checks are waited for before the default timings return, so that none of them
    // carries over into the next test.
    waitForTunCaptureRouteChecks();
    setTunTimings(TunTimings{});
  }

  // Changes only the value in memory: nothing is saved and a running connection is not told, which
  // lets a test make the setting and the core disagree.
  void setTunSetting(bool on) {
    std::lock_guard lock(m_->mu);
    m_->settings.TunMode = on;
  }
  bool tunSetting() {
    std::lock_guard lock(m_->mu);
    return m_->settings.TunMode;
  }
  fs::path settingsFile() const { return m_->appDir / "settings.json"; }
  // TUN mode as an administrator with the driver beside the core and the adapter the core brings up.
  void allowTun() {
    // Call this before a switch to TUN or a start in TUN mode. The adapter is added by hand
    // because the scripted core creates none. A failed assertion leaves only this helper, not the
    // calling test.
    sim::setAdmin(true);
    ASSERT_TRUE(platform::writeFile(m_->xrayBinPath.parent_path() / "wintun.dll", "MZ driver").has_value());
    sim::addAdapter(sim::SimAdapter{40, "tavrix_tun", "Wintun Userspace Tunnel", {"10.255.199.1/30"}, ""});
  }
};

// ---- mode switch ----

struct DisconnectedSwitchCase {
  const char* name;
  bool tunBefore;
  bool tunWanted;
  const char* expectedMap;  // the result map as JSON
  // Whether the switch must write the settings file; asking for the mode already set must not.
  bool saves;
};

TEST_F(PowerModeTest, WhileDisconnectedASwitchOnlySavesTheSettingAndTheSameModeSavesNothing) {
  const DisconnectedSwitchCase cases[] = {
      {"to TUN", false, true, R"({"applied":false,"status":"ok","tunMode":true})", true},
      {"to system proxy", true, false, R"({"applied":false,"status":"ok","tunMode":false})", true},
      {"already TUN", true, true, R"({"message":"already in desired mode","status":"ok","tunMode":true})", false},
      {"already system proxy", false, false,
       R"({"message":"already in desired mode","status":"ok","tunMode":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTunSetting(c.tunBefore);
    // With the file removed first, its existence afterwards shows that this very switch wrote it.
    fs::remove(settingsFile());
    const ModeSwitchResult result = m_->SwitchProxyMode(c.tunWanted);
    EXPECT_EQ(result.map, Json::parse(c.expectedMap));
    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(tunSetting(), c.tunWanted);
    EXPECT_EQ(fs::exists(settingsFile()), c.saves);
    if (c.saves) {
      // The fallback is the opposite of the wanted mode, so a missing file or key fails the check
      // and cannot pass by chance.
      EXPECT_EQ(Json::parse(platform::readFile(settingsFile()).value_or("{}")).value("tunMode", !c.tunWanted),
                c.tunWanted);
    }
    EXPECT_FALSE(m_->IsRunning());
  }
}

// The refusal comes before anything is changed: the setting, the core and the desktop proxy are
// all as they were. It is reported twice, as a readable text in the map and as a short message in
// error.
TEST_F(PowerModeTest, ToTunWithoutAdministratorRightsIsRefusedAndTheSettingStaysOff) {
  sim::setAdmin(false);
  ASSERT_TRUE(m_->Start(0));
  const std::uint32_t pid = corePid();
  const ModeSwitchResult result = m_->SwitchProxyMode(true);
  EXPECT_EQ(result.map, (Json{{"status", "error"}, {"error", "Для режима TUN требуются права Администратора"}}));
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->message, "admin required");
  EXPECT_FALSE(tunSetting());
  EXPECT_EQ(corePid(), pid) << "the connection is left as it was";
  EXPECT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));
}

// The two directions differ in cost. A core started for the proxy has no TUN inbound and must be
// replaced ("fast" false), while the way back only changes the proxy and the routing around the
// same core ("fast" true).
TEST_F(PowerModeTest, WhileConnectedToTunReloadsTheCoreAndBackToTheProxyKeepsIt) {
  allowTun();
  ASSERT_TRUE(m_->Start(0));
  const std::uint32_t proxyCore = corePid();
  ASSERT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));

  const ModeSwitchResult toTun = m_->SwitchProxyMode(true);
  EXPECT_EQ(toTun.map, (Json{{"status", "ok"}, {"tunMode", true}, {"fast", false}}));
  EXPECT_TRUE(m_->IsRunning());
  const std::uint32_t tunCore = corePid();
  EXPECT_NE(tunCore, proxyCore) << "the routing was reloaded with the TUN inbound";
  // The log lists the pids of reloaded cores, which tells a hot reload apart from a full stop and
  // start that would also change the pid.
  EXPECT_THAT(hotReloadedCorePids(m_->GetLatestLog()), ::testing::Contains(tunCore));
  EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt) << "TUN mode takes the system proxy away";
  EXPECT_TRUE(isTunRoutingActive());

  const ModeSwitchResult toProxy = m_->SwitchProxyMode(false);
  EXPECT_EQ(toProxy.map, (Json{{"status", "ok"}, {"tunMode", false}, {"fast", true}}));
  EXPECT_EQ(corePid(), tunCore) << "the core keeps running";
  EXPECT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));
  EXPECT_FALSE(isTunRoutingActive());

}

TEST_F(PowerModeTest, ToTunWhileTheCoreStillHasItsTunInboundOnlyRestoresTheCaptureRoutes) {
  allowTun();
  setTunSetting(true);
  ASSERT_TRUE(m_->Start(0));
  const std::uint32_t tunCore = corePid();
  ASSERT_TRUE(isTunRoutingActive());
  // The setting went off without the connection following (a settings save): the core keeps its
  // TUN inbound.
  setTunSetting(false);
  // The same call as in the test above, but this core was started in TUN mode, so it is kept and
  // "fast" is true.
  const ModeSwitchResult result = m_->SwitchProxyMode(true);
  EXPECT_EQ(result.map, (Json{{"status", "ok"}, {"tunMode", true}, {"fast", true}}));
  EXPECT_EQ(corePid(), tunCore) << "no reload";
  EXPECT_TRUE(tunSetting());
  EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt);
}

// ---- suspend and resume ----

TEST_F(PowerModeTest, SuspendWhileDisconnectedThenResumeStartsNoRecovery) {
  m_->OnSystemSuspend();
  EXPECT_TRUE(m_->isSuspended.load());
  m_->TriggerResumeRecovery("WM_POWERBROADCAST");
  // The resume clears the suspended flag even when there is no connection to bring back.
  EXPECT_FALSE(m_->isSuspended.load());
  // Each resume that schedules a recovery raises this counter, as the test with two resumes while
  // connected shows, so 0 means that none was scheduled.
  EXPECT_EQ(m_->resumeGen.load(), 0u);
  EXPECT_FALSE(m_->IsRunning());
}

TEST_F(PowerModeTest, SuspendStopsTheCoreAndBooksTheSessionAndTwoQuickResumesRestartTheConnectionOnce) {
  LogCapture log;
  std::atomic<bool> coreCounted{true};
  // The session is worth 3000 bytes down and 300 up until the suspend has booked it. After that
  // the readings are zero, like those of a fresh core.
  m_->trafficSources.readCore = [&] { return coreCounted ? TrafficReading{3000, 300} : TrafficReading{}; };
  ASSERT_TRUE(m_->Start(1));
  const std::uint32_t before = corePid();
  m_->OnSystemSuspend();
  coreCounted = false;  // the cores after the resume count from zero
  EXPECT_FALSE(m_->IsRunning());
  // These two values carry the connection across the sleep: that there was one, and which server
  // to restart. The log line awaited below names the same index 1.
  EXPECT_TRUE(m_->wasRunningBeforeSuspend.load());
  EXPECT_EQ(m_->suspendServerIndex.load(), 1);
  EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(before), kLifecyclePatience));
  EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt);
  {
    // The session ended with the suspend: its traffic is in the month before the resume's new one.
    std::lock_guard lock(m_->mu);
    EXPECT_EQ(m_->settings.MonthlyBytesDown, 3000u);
    EXPECT_EQ(m_->settings.MonthlyBytesUp, 300u);
    // The live counter is back at zero once its bytes are in the monthly total, so they cannot be
    // booked a second time.
    EXPECT_EQ(m_->trafficDown.load(), 0u);
  }

  // A power broadcast and the clock-jump watchdog report the same wake-up within the settling time.
  m_->TriggerResumeRecovery("WM_POWERBROADCAST");
  m_->TriggerResumeRecovery("S0ix_ClockJump");
  const std::string restarted = "[POWER] Resume recovery restarted suspended tunnel (server idx 1).";
  ASSERT_TRUE(lifecycleEventually([&] { return log.text().find(restarted) != std::string::npos; }));
  EXPECT_TRUE(m_->IsRunning());
  EXPECT_NE(corePid(), before);
  // Longer than a second recovery would take to act.
  std::this_thread::sleep_for(m_->resumeTimings.settle * 3);
  EXPECT_EQ(countOccurrences(log.text(), restarted), 1u);
  // "completed" belongs to the other path, the reload of a core that is still running; here the
  // core was stopped, so only the restart may be logged.
  EXPECT_EQ(countOccurrences(log.text(), "Resume recovery completed"), 0u);
  EXPECT_THAT(hooks_.pageScripts(), ::testing::Contains(HasSubstr(R"("status":"connected")")));
}

TEST_F(PowerModeTest, TwoQuickResumesWhileConnectedReloadTheRoutingOnce) {
  LogCapture log;
  ASSERT_TRUE(m_->Start(0));
  m_->TriggerResumeRecovery("WM_POWERBROADCAST");
  m_->TriggerResumeRecovery("S0ix_ClockJump");
  // Both resumes are counted, but only the one with the latest number goes on to act after the
  // settling time.
  EXPECT_EQ(m_->resumeGen.load(), 2u);
  const std::string completed = "[POWER] Resume recovery completed; Strong Host Model confirmed.";
  ASSERT_TRUE(lifecycleEventually([&] { return log.text().find(completed) != std::string::npos; }));
  // Three settling times, 450 ms, give a wrongly surviving recovery the chance to show itself
  // before the counts are taken.
  std::this_thread::sleep_for(m_->resumeTimings.settle * 3);
  EXPECT_EQ(countOccurrences(log.text(), completed), 1u) << "the older recovery gave way to the newer one";
  EXPECT_EQ(hotReloadedCorePids(m_->GetLatestLog()).size(), 1u);
  EXPECT_TRUE(m_->IsRunning());
}

TEST_F(PowerModeTest, ResumeWhileStillConnectedContinuesTheConnectionWithItsRoutingReloaded) {
  LogCapture log;
  ASSERT_TRUE(m_->Start(0));
  const std::uint32_t before = corePid();
  m_->TriggerResumeRecovery("WM_POWERBROADCAST");  // the suspend notice never came
  ASSERT_TRUE(lifecycleEventually(
      [&] { return log.text().find("[POWER] Resume recovery completed; Strong Host Model confirmed.") != std::string::npos; }));
  EXPECT_TRUE(m_->IsRunning());
  const std::uint32_t after = corePid();
  EXPECT_NE(after, before);
  // Exactly one reload, and its core is the one now running: a second reload or a later restart
  // would break the match.
  EXPECT_THAT(hotReloadedCorePids(m_->GetLatestLog()), ::testing::ElementsAre(after))
      << "the same session goes on with a reloaded core";
  EXPECT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));
  EXPECT_EQ(countOccurrences(log.text(), "Resume recovery restarted"), 0u);
}

}  // namespace
}  // namespace tavrix::testing
