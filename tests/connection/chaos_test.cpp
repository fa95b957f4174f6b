// Commands at random, with real cores and the offline demo: connect, disconnect, server switch,
// hot reload, a switch between system proxy and TUN, a core killed, a demo server paused and
// resumed, sleep and wake, given at short random gaps by a seeded generator. After each burst the
// client is let settle, and then what the page was last told is what the manager holds: connected
// means a core runs and a request through 18809 reaches a demo server; disconnected means no core,
// no system proxy and no capture route.
//
// Three seeds run every time, each as a test of its own; ChaosSeedsTest runs the seeds that
// TAVRIX_CHAOS_SEEDS lists (comma-separated; the stress script's), and TAVRIX_CHAOS_ROUNDS sets
// the bursts per seed. A failure names its seed and step.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "demo_connection_fixture.h"
#include "manager/core_process.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "shell/backend_api.h"
#include "support/process_census.h"
#include "winnet/tun_environment.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettlePatience = 60s;

// The seeds TAVRIX_CHAOS_SEEDS lists (comma-separated); none when it is unset.
std::vector<std::uint32_t> listedSeeds() {
  std::vector<std::uint32_t> seeds;
  if (const char* listed = std::getenv("TAVRIX_CHAOS_SEEDS"); listed && *listed) {
    std::stringstream in(listed);
    for (std::string seed; std::getline(in, seed, ',');) {
      if (!seed.empty()) seeds.push_back(static_cast<std::uint32_t>(std::stoul(seed)));
    }
  }
  return seeds;
}

int chaosRounds() {
  const char* rounds = std::getenv("TAVRIX_CHAOS_ROUNDS");
  return rounds && *rounds ? std::atoi(rounds) : 6;
}

// What the page shows after the scripts it was sent, as its callbacks would: "connected",
// "reconnecting", "disconnected" (also after an error), or "" when it was told nothing.
std::string pageState(const std::vector<std::string>& scripts) {
  std::string state;
  for (const std::string& script : scripts) {
    for (const char* callback : {"onConnectionStateChange(", "onServerSwitched("}) {
      const std::size_t call = script.rfind(callback);
      if (call == std::string::npos) continue;
      const std::size_t open = call + std::string(callback).size();
      const Json message = Json::parse(script.substr(open, script.rfind(')') - open), nullptr, false);
      if (!message.is_object()) continue;
      const std::string status = message.value("status", "");
      if (std::string(callback) == "onServerSwitched(") {
        state = message.value("success", false) ? "connected" : "disconnected";
      } else if (status == "connected" || status == "reconnecting" || status == "disconnected") {
        state = status;
      } else if (status == "error") {
        state = "disconnected";
      }
    }
  }
  return state;
}

class ChaosRun : public DemoConnectionTest {
 protected:
  void SetUp() override {
    DemoConnectionTest::SetUp();
    m_->lifecycleTimings.stable = 500ms;
    m_->lifecycleTimings.reloadStable = 300ms;
    m_->resumeTimings.settle = 100ms;
    m_->resumeTimings.routeRetry = 20ms;
    m_->resumeTimings.routeAttempts = 3;
    m_->failoverTimings.watchdogDelay = 1s;
    m_->failoverTimings.watchdogTick = 500ms;
    m_->tunnelChecks.limit = 1s;
    m_->connectionHooks.triggerSmartFailover = [m = m_.get()](const std::string& reason) {
      m->triggerSmartFailover(reason);
    };
    // TUN mode can be chosen: an elevated client with the Wintun driver beside the core.
    sim::setAdmin(true);
    ASSERT_TRUE(platform::writeFile(m_->xrayBinPath.parent_path() / "wintun.dll", "MZ driver").has_value());
    m_->lifecycleTimings.tunAdapterDelay = 10ms;
    TunTimings fast;
    fast.captureRecheckDelay = 1ms;
    fast.adapterLookupInterval = 1ms;
    setTunTimings(fast);
    api_ = BackendAPI::create(m_);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < demo_.servers().size(); ++i) demo_.resumeServer(i);
    EXPECT_TRUE(api_->waitForBackgroundTasks(kSettlePatience));
    for (auto& pending : pending_) pending.wait();
    DemoConnectionTest::TearDown();
    waitForTunCaptureRouteChecks();
    setTunTimings(TunTimings{});
  }

  void runSeed(std::uint32_t seed) {
    std::mt19937 random(seed);
    const int rounds = chaosRounds();
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
      std::string burst;
      const int commands = std::uniform_int_distribution<int>(2, 5)(random);
      for (int i = 0; i < commands; ++i) {
        burst += give(random) + " ";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " + burst);
      for (std::size_t i = 0; i < demo_.servers().size(); ++i) demo_.resumeServer(i);
      ASSERT_TRUE(settle()) << "the client never settled";
      checkInvariants();
    }
  }

 private:
  // Gives one random command; returns its name.
  std::string give(std::mt19937& random) {
    const int servers = static_cast<int>(demo_.servers().size());
    switch (std::uniform_int_distribution<int>(0, 8)(random)) {
      case 0:
      case 1:
        api_->Connect(std::uniform_int_distribution<int>(-1, servers - 1)(random));
        return "connect";
      case 2:
        api_->Disconnect();
        return "disconnect";
      case 3:
        api_->SelectServer(std::uniform_int_distribution<int>(0, servers - 1)(random));
        return "switch";
      case 4:
        pending_.push_back(std::async(std::launch::async, [m = m_] { (void)m->HotReloadRouting(); }));
        return "reload";
      case 5:
        if (const std::uint32_t pid = runningCorePid(); pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        return "kill-core";
      case 6: {
        const auto server = static_cast<std::size_t>(std::uniform_int_distribution<int>(0, servers - 1)(random));
        demo_.pauseServer(server);
        return "pause-" + std::to_string(server);
      }
      case 7: {
        const bool tun = std::uniform_int_distribution<int>(0, 1)(random) == 1;
        pending_.push_back(std::async(std::launch::async, [m = m_, tun] { (void)m->SwitchProxyMode(tun); }));
        return tun ? "to-tun" : "to-proxy";
      }
      default:
        pending_.push_back(std::async(std::launch::async, [m = m_] {
          m->OnSystemSuspend();
          m->TriggerResumeRecovery("chaos");
        }));
        return "sleep-wake";
    }
  }

  bool transitionsIdle() {
    std::lock_guard lock(m_->transitions.mu);
    return m_->transitions.serving == m_->transitions.nextTicket;
  }

  // The manager's view, to see it hold still.
  std::string managerView() {
    std::lock_guard lock(m_->mu);
    return std::to_string(m_->isRunning) + std::to_string(m_->isStarting) + std::to_string(m_->cmd ? m_->cmd->pid() : 0) +
           std::to_string(m_->connectGen);
  }

  // Every command has been handled and nothing moved for a while (the resume recovery and the
  // exit watcher act after short delays of their own).
  bool settle() {
    if (!api_->waitForBackgroundTasks(kSettlePatience)) return false;
    for (auto& pending : pending_) {
      if (pending.wait_for(kSettlePatience) != std::future_status::ready) return false;
    }
    pending_.clear();
    std::string last;
    int still = 0;
    return CancelToken::background().waitUntil(
        [&] {
          const std::string view = managerView();
          const bool quiet = transitionsIdle() && view == last;
          last = view;
          still = quiet ? still + 1 : 0;
          return still >= 8;  // eight looks 100 ms apart
        },
        kSettlePatience, 100ms);
  }

  std::size_t runningCores() {
    const auto processes = liveTestProcesses(host_.root(), false);
    const std::string core = m_->xrayBinPath.string();
    std::size_t count = 0;
    for (const LiveProcess& p : processes) count += p.commandLine.find(core) != std::string::npos ? 1 : 0;
    return count;
  }

  // Routes through the TUN adapter's gateway.
  static std::size_t captureRoutes() {
    std::size_t count = 0;
    for (const auto& route : sim::routes()) count += route.gateway == "10.255.199.2" ? 1 : 0;
    return count;
  }

  void checkInvariants() {
    const bool running = m_->IsRunning();
    const std::string page = pageState(hooks_.pageScripts());
    if (running) {
      {
        std::lock_guard lock(m_->mu);
        if (m_->lastEffectiveTun) ++tunQuietPoints_;
      }
      EXPECT_TRUE(page == "connected" || page == "reconnecting") << "the manager runs; the page shows '" << page << "'";
      EXPECT_NE(runningCorePid(), 0u);
      EXPECT_EQ(runningCores(), 1u);
      std::string carrier;
      CancelToken::background().waitUntil([&] { return !(carrier = demoServerCarrying(demo_)).empty(); }, 20s, 200ms);
      EXPECT_FALSE(carrier.empty()) << "connected, but no demo server carries a request through 18809";
    } else {
      EXPECT_TRUE(page.empty() || page == "disconnected") << "the manager is disconnected; the page shows '" << page << "'";
      EXPECT_EQ(runningCorePid(), 0u);
      EXPECT_TRUE(CancelToken::background().waitUntil([&] { return runningCores() == 0; }, 10s, 50ms))
          << "disconnected, but a core still runs";
      EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt) << "disconnected, but the system proxy points at the core";
      EXPECT_EQ(captureRoutes(), 0u) << "disconnected, but traffic is still captured into the TUN adapter";
    }
  }

  std::shared_ptr<BackendAPI> api_;
  std::vector<std::future<void>> pending_;

 public:
  int tunQuietPoints_ = 0;  // quiet points with a TUN connection, for the run's summary
};

class ChaosTest : public ChaosRun, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ChaosTest, RandomCommandsLeaveThePageAndTheManagerAgreeing) {
  runSeed(GetParam());
  if (HasFailure()) std::printf("chaos: failed with seed %u (TAVRIX_CHAOS_SEEDS=%u reruns it)\n", GetParam(), GetParam());
  std::printf("chaos: %d quiet points with a TUN connection\n", tunQuietPoints_);
}

// 116: a core killed, then two quick sleep-wakes: the suspend superseded the failover's start and,
// finding nothing running, used to leave the page at "connected".
INSTANTIATE_TEST_SUITE_P(Seeds, ChaosTest, ::testing::Values(11u, 116u, 2027u, 90210u));

using ChaosSeedsTest = ChaosRun;

TEST_F(ChaosSeedsTest, TheListedSeedsLeaveThePageAndTheManagerAgreeing) {
  const std::vector<std::uint32_t> seeds = listedSeeds();
  if (seeds.empty()) GTEST_SKIP() << "TAVRIX_CHAOS_SEEDS lists no seeds";
  for (const std::uint32_t seed : seeds) {
    runSeed(seed);
    if (HasFailure()) {
      std::printf("chaos: failed with seed %u (TAVRIX_CHAOS_SEEDS=%u reruns it)\n", seed, seed);
      return;
    }
  }
  std::printf("chaos: %zu seeds, %d quiet points with a TUN connection\n", seeds.size(), tunQuietPoints_);
}

}  // namespace
}  // namespace tavrix::testing
