// Commands that overlap: a start during a stop, a stop during a start that nobody's attempt owns
// (failover, resume, tray), quick series of the page's connect and disconnect, and a core that
// dies at once. Whatever the order, the end state is the one the last command asked for, and the
// page is told that state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/text.h"
#include "connection/connection_state.h"
#include "lifecycle_fixture.h"
#include "manager/core_process.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "shell/backend_api.h"
#include "support/process_census.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A core that ignores CTRL_BREAK: its graceful stop takes the whole stop time before the kill.
constexpr const char* kStubbornCore = "#!/bin/sh\ntrap '' INT\nwhile :; do sleep 0.05; done\n";

// A gate a hook waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool awaitReached() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLifecyclePatience, [this] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

class TransitionTest : public LifecycleTest {
 protected:
  // The cores of this test still running (found by the simulated host in their environment).
  std::size_t runningCores() {
    const auto processes = liveTestProcesses(host_.root(), false);
    const std::string core = m_->xrayBinPath.string();
    return static_cast<std::size_t>(std::count_if(processes.begin(), processes.end(), [&](const LiveProcess& p) {
      return p.commandLine.find(core) != std::string::npos;
    }));
  }
  std::uint64_t connectGen() {
    std::lock_guard lock(m_->mu);
    return m_->connectGen;
  }
  // The last connection state the page was told, "" when none.
  std::string lastPageState() {
    std::string last;
    for (const auto& script : hooks_.pageScripts()) {
      if (script.find("onConnectionStateChange") != std::string::npos) last = script;
    }
    return last;
  }
  void expectNothingLeft() {
    EXPECT_FALSE(m_->IsRunning());
    EXPECT_EQ(corePid(), 0u);
    EXPECT_TRUE(lifecycleEventually([&] { return runningCores() == 0; })) << "a core still runs";
    EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt) << "the system proxy still points at a core";
  }
};

TEST_F(TransitionTest, AStartDuringAStopKeepsItsOwnConnection) {
  ASSERT_TRUE(platform::writeFile(m_->xrayBinPath, kStubbornCore));
  fs::permissions(m_->xrayBinPath, fs::perms::owner_all);
  m_->lifecycleTimings.coreStop = 800ms;
  ASSERT_TRUE(m_->Start(0));
  auto stop = std::async(std::launch::async, [&] { m_->stopInternal(false); });
  // The stop has taken the connection and waits for the stubborn core.
  ASSERT_TRUE(lifecycleEventually([&] { return !m_->IsRunning(); }));
  ASSERT_TRUE(m_->Start(1));
  stop.get();

  ASSERT_TRUE(m_->IsRunning());
  const std::uint32_t pid = corePid();
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(trim(platform::readFile(corePidFilePath(m_->appDir)).value_or("")), std::to_string(pid))
      << "the stop removed the new connection's PID file";
  EXPECT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));
  {
    std::lock_guard lock(m_->mu);
    EXPECT_NE(m_->sessionStart, WallTime{}) << "the stop ended the new connection's session";
  }
  EXPECT_NE(m_->GetLatestLog().find("Initiating VPN start sequence for server index: 1"), std::string::npos)
      << "the stop closed the new connection's session log";
}

TEST_F(TransitionTest, AStopDuringAStartThatHasNoCoreYetCancelsIt) {
  // The start that failover, the resume recovery or the tray begins: no attempt of the page's owns
  // it. It is held where it arms the kill switch, before its core exists.
  useFakeCore(FakeCore::RunsUntilInterrupted);
  {
    std::lock_guard lock(m_->mu);
    m_->settings.KillSwitch = true;
  }
  Gate gate;
  std::atomic<int> arming{0};
  m_->connectionHooks.enableKillSwitchIsolation = [&](const std::vector<std::string>&) {
    if (arming++ == 0) gate.wait();
  };
  auto start = std::async(std::launch::async, [&] { return m_->Start(0); });
  ASSERT_TRUE(gate.awaitReached());
  const std::uint64_t generation = connectGen();
  auto stop = std::async(std::launch::async, [&] { m_->stopInternal(false); });
  // The stop has been given (it either finished or moved the connection on) before the start goes on.
  lifecycleEventually([&] { return stop.wait_for(0ms) == std::future_status::ready || connectGen() != generation; });
  gate.open();
  const Result<void> started = start.get();
  stop.get();

  ASSERT_FALSE(started) << "the start carried on after the stop";
  EXPECT_EQ(started.error().message, kStartCancelledText);
  expectNothingLeft();
}

TEST_F(TransitionTest, QuickSeriesOfConnectAndDisconnectEndAsTheLastOneAsked) {
  useFakeCore(FakeCore::RunsUntilInterrupted);
  struct Case {
    const char* label;
    std::vector<const char*> clicks;  // "c": connect, "d": disconnect
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {"connect, disconnect twice, 150 ms apart", {"c", "d", "c", "d"}, 150ms},
      {"connect, disconnect twice, 200 ms apart", {"c", "d", "c", "d"}, 200ms},
      {"connect, connect, disconnect", {"c", "c", "d"}, 60ms},
      {"connect, connect, disconnect at once", {"c", "c", "d"}, 0ms},
  };
  auto api = BackendAPI::create(m_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hooks_.clear();
    for (const char* click : c.clicks) {
      if (std::string(click) == "c") {
        api->Connect(-1);
      } else {
        api->Disconnect();
      }
      std::this_thread::sleep_for(c.gap);
    }
    ASSERT_TRUE(api->waitForBackgroundTasks(kLifecyclePatience));
    expectNothingLeft();
    EXPECT_EQ(lastPageState(), "window.onConnectionStateChange && window.onConnectionStateChange(" +
                                   toPageJson(Json{{"status", "disconnected"}, {"success", true}}) + ")");
  }
}

TEST_F(TransitionTest, ACoreThatDiesAtOnceFailsTheStartAndThePageSaysSo) {
  useFakeCore(FakeCore::ExitsAtOnce);
  m_->lifecycleTimings.stable = 3s;
  const Result<void> direct = m_->Start(0);
  ASSERT_FALSE(direct) << "the start reported a core that died at once as a connection";
  EXPECT_EQ(direct.error().message, kStartupFailureText);
  expectNothingLeft();

  auto api = BackendAPI::create(m_);
  hooks_.clear();
  api->Connect(-1);
  ASSERT_TRUE(api->waitForBackgroundTasks(kLifecyclePatience));
  ASSERT_TRUE(lifecycleEventually([&] { return !lastPageState().empty(); }));
  std::this_thread::sleep_for(200ms);  // a late word of the exit watcher would land here
  EXPECT_THAT(lastPageState(), ::testing::HasSubstr(kStartupFailureText));
  EXPECT_THAT(lastPageState(), ::testing::Not(::testing::HasSubstr("\"connected\"")));
  expectNothingLeft();
}

TEST_F(TransitionTest, QuickPressesOfTheTrayToggleAlternateWhateverIsUnderWay) {
  useFakeCore(FakeCore::RunsUntilInterrupted);
  m_->lifecycleTimings.settle = 400ms;  // every press after the first comes during its start
  struct Case {
    int presses;
    bool connected;
  };
  for (const Case c : {Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(std::to_string(c.presses) + " presses");
    std::vector<std::future<XrayManager::ToggleOutcome>> presses;
    presses.push_back(std::async(std::launch::async, [&] { return m_->ToggleConnection(); }));
    ASSERT_TRUE(lifecycleEventually([&] {
      std::lock_guard lock(m_->mu);
      return m_->isStarting;
    }));
    for (int i = 1; i < c.presses; ++i) {
      std::uint64_t given = 0;
      {
        std::lock_guard lock(m_->transitions.mu);
        given = m_->transitions.nextTicket;
      }
      presses.push_back(std::async(std::launch::async, [&] { return m_->ToggleConnection(); }));
      // This press has its place in the order before the next one is given.
      ASSERT_TRUE(lifecycleEventually([&] {
        std::lock_guard lock(m_->transitions.mu);
        return m_->transitions.nextTicket > given;
      }));
    }
    for (auto& press : presses) press.get();
    if (c.connected) {
      EXPECT_TRUE(m_->IsRunning());
      EXPECT_EQ(enabledDesktopProxyServer(), std::string(kLocalProxyServer));
      // A superseded start's core may still be on its way out when the last press answers.
      EXPECT_TRUE(lifecycleEventually([&] { return runningCores() == 1u; })) << runningCores() << " cores run";
      m_->stopInternal(false);
    } else {
      expectNothingLeft();
    }
  }
}

TEST_F(TransitionTest, AModeSwitchWhoseReloadAndRestartBothFailSaysSo) {
  // An elevated client with the Wintun driver, connected in system-proxy mode.
  sim::setAdmin(true);
  ASSERT_TRUE(platform::writeFile(m_->xrayBinPath.parent_path() / "wintun.dll", "MZ driver").has_value());
  useFakeCore(FakeCore::RunsUntilInterrupted);
  m_->lifecycleTimings.configWipe = 10ms;
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(lifecycleEventually([&] { return !fs::exists(configFile()); }));
  // The reload cannot write its document, and the restart finds no core to start (and no service
  // to download one from).
  fs::create_directories(configFile());
  fs::remove(m_->xrayBinPath);

  const ModeSwitchResult switched = m_->SwitchProxyMode(true);
  fs::remove_all(configFile());
  EXPECT_EQ(switched.map.value("status", ""), "error") << switched.map.dump();
  ASSERT_TRUE(switched.error.has_value()) << "the switch reported success";
  EXPECT_EQ(switched.map.value("error", ""), kCoreDownloadingText);
  EXPECT_FALSE(m_->IsRunning());
}

}  // namespace
}  // namespace tavrix::testing
