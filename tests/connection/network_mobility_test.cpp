// The network mobility watch with a script for a core and the simulated host's network: it ends
// at once for a system-proxy connection; for a TUN connection (its state set by the test) a move
// from the wired adapter to Wi-Fi is seen, logged once and re-anchored by a reload, and a failed
// reload is tried again no sooner than the retry interval.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/cancel.h"
#include "lifecycle_fixture.h"
#include "platform/network.h"
#include "platform/sim/sim_network_host.h"
#include "winnet/physical_route.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kMobilityPatience = 30s;
constexpr auto kTick = 10ms;
constexpr const char* kRoamingLine = "[MobilityGuard] Network interface roaming detected: ";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class MobilityTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    m_->lifecycleTimings.configWipe = 10ms;
    m_->lifecycleTimings.afterReloadedCoreStop = 10ms;
    m_->lifecycleTimings.mobilityFirstCheck = kTick;
    m_->lifecycleTimings.mobilityCheck = kTick;
    m_->lifecycleTimings.mobilityRetry = 1s;
    m_->mobilityClock = [this] {
      ++clockReads_;
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs_.load()));
    };
    useFakeCore(FakeCore::RunsUntilInterrupted);
  }
  void TearDown() override {
    LifecycleTest::TearDown();
    SetCachedPhysicalRoute(std::nullopt);
  }

  void connect() {
    ASSERT_TRUE(m_->Start(0));
    ASSERT_TRUE(eventuallyFor([&] { return !fs::exists(configFile()); }));
  }

  // A connection in TUN mode anchored on the wired adapter, and a watch of its generation. The
  // start's own watch has looked once (it reads the clock first), so the clock reads counted from
  // here are the test's watch's; and the connection gets a generation of its own, so that the
  // start's watch, even when its look is still under way, finds its connection gone and ends.
  void connectInTunMode() {
    connect();
    ASSERT_TRUE(eventuallyFor([&] { return clockReads_.load() >= 1; })) << "the start's watch never looked";
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(m_->mu);
      m_->lastEffectiveTun = true;
      m_->lastPhysIfaceName = "Ethernet";
      m_->lastPhysIPv4 = "192.168.1.10";
      generation = ++m_->connectGen;
    }
    SetCachedPhysicalRoute(PhysicalRouteInfo{"Ethernet", 7, "192.168.1.1"});
    m_->watchNetworkMobility(generation);
    ASSERT_TRUE(ticksPass(1));
  }

  // The laptop leaves the cable and joins Wi-Fi.
  static void moveToWifi() {
    sim::clearNetwork();
    sim::addAdapter(sim::SimAdapter{12, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201", {"192.168.0.20/24"}, "192.168.0.1"});
  }

  bool eventuallyFor(const std::function<bool()>& condition) {
    return CancelToken::background().waitUntil(condition, kMobilityPatience, 2ms);
  }
  // Waits until the watch has looked at the network `count` more times.
  bool ticksPass(int count) {
    const int target = clockReads_.load() + count;
    return eventuallyFor([&] { return clockReads_.load() >= target; });
  }
  std::size_t logged(const std::string& part) { return occurrences(m_->GetLatestLog(), part); }
  std::pair<std::string, std::string> anchor() {
    std::lock_guard lock(m_->mu);
    return {m_->lastPhysIfaceName, m_->lastPhysIPv4};
  }

  std::atomic<std::int64_t> clockMs_{0};
  std::atomic<int> clockReads_{0};
};

TEST_F(MobilityTest, TheWatchOfASystemProxyConnectionEndsAtItsFirstLook) {
  connect();
  ASSERT_TRUE(eventuallyFor([&] { return clockReads_.load() >= 1; })) << "the start's watch never looked";
  // A watch that went on would look again every tick.
  std::this_thread::sleep_for(20 * kTick);
  EXPECT_EQ(clockReads_.load(), 1);
  EXPECT_EQ(logged(kRoamingLine), 0u);
}

TEST_F(MobilityTest, AFailedReanchoringIsLoggedOnceAndTriedAgainNoSoonerThanTheRetryInterval) {
  connectInTunMode();
  const std::uint32_t pid = corePid();
  fs::create_directory(configFile());  // every reload fails to write its document
  moveToWifi();

  const std::string warning = "[MobilityGuard] WARNING: HotReloadRouting failed during roaming: ";
  ASSERT_TRUE(eventuallyFor([&] { return logged(warning) == 1; })) << m_->GetLatestLog();
  const std::string log = m_->GetLatestLog();
  EXPECT_THAT(log, HasSubstr(std::string(kRoamingLine) +
                             "Ethernet (IP: 192.168.1.10, gw: 192.168.1.1) -> Wi-Fi (IP: 192.168.0.20, gw: 192.168.0.1)"));
  EXPECT_THAT(log, HasSubstr(". Continuing mobility watch..."));
  EXPECT_EQ(anchor(), std::make_pair(std::string("Wi-Fi"), std::string("192.168.0.20")));

  // Still moved, but not yet the retry interval after the failure: the watch only looks.
  ASSERT_TRUE(ticksPass(5));
  clockMs_ += 999;
  ASSERT_TRUE(ticksPass(5));
  EXPECT_EQ(logged(kRoamingLine), 1u);
  clockMs_ += 1;
  EXPECT_TRUE(eventuallyFor([&] { return logged(warning) == 2; })) << "never tried again";
  EXPECT_EQ(logged(kRoamingLine), 2u);
  EXPECT_EQ(corePid(), pid) << "a failed reload keeps the running core";
  EXPECT_TRUE(m_->IsRunning());
  fs::remove(configFile());
}

TEST_F(MobilityTest, AMoveIsReanchoredOnceByAReloadAndThatWatchEnds) {
  connectInTunMode();
  const std::uint32_t pid = corePid();
  m_->lifecycleTimings.mobilityFirstCheck = 1h;  // the reload's own watch waits out the test
  moveToWifi();

  ASSERT_TRUE(eventuallyFor([&] { return logged("[MobilityGuard] Roaming adaptation complete; routes and DNS re-anchored") == 1; }))
      << m_->GetLatestLog();
  EXPECT_NE(corePid(), pid);
  EXPECT_TRUE(m_->IsRunning());
  EXPECT_EQ(anchor(), std::make_pair(std::string("Wi-Fi"), std::string("192.168.0.20")));
  // The network still differs from the cached route, but the watch that re-anchored has ended.
  const int reads = clockReads_.load();
  std::this_thread::sleep_for(20 * kTick);
  EXPECT_EQ(clockReads_.load(), reads);
  EXPECT_EQ(logged(kRoamingLine), 1u);
}

TEST_F(MobilityTest, AWeakHostModelTurnedBackOnIsEnforcedAgainAndLogged) {
  connectInTunMode();
  const std::string line =
      "[StrongHostGuard] Re-enforced Strong Host Model on interface 7 (Ethernet) — WeakHostSend was reset by OS/NDIS/Sleep";
  ASSERT_TRUE(ticksPass(2));
  EXPECT_EQ(logged(line), 0u) << "nothing to enforce while the model is strong";

  sim::setIpInterfaceSettings(platform::kFamilyIPv6, 7, {true, false});
  ASSERT_TRUE(eventuallyFor([&] { return logged(line) == 1; })) << m_->GetLatestLog();
  EXPECT_FALSE(sim::ipInterfaceSettings(platform::kFamilyIPv6, 7).weakHostSend);
  ASSERT_TRUE(ticksPass(2));
  EXPECT_EQ(logged(line), 1u);
}

TEST_F(MobilityTest, AMovePreparesTheTunEnvironmentOnTheNewNetwork) {
  connectInTunMode();
  m_->lifecycleTimings.mobilityFirstCheck = 1h;
  moveToWifi();
  ASSERT_TRUE(eventuallyFor([&] { return logged("[MobilityGuard] Roaming adaptation complete") == 1; }))
      << m_->GetLatestLog();
  bool strongHostOnWifi = false;
  for (const auto& run : sim::commandRuns()) {
    const std::vector<std::string> wanted{"interface", "ipv4", "set", "interface", "12", "weakhostsend=disabled",
                                          "forwarding=disabled"};
    strongHostOnWifi = strongHostOnWifi || (run.program == "netsh" && run.args == wanted && run.limitMs == 1500);
  }
  EXPECT_TRUE(strongHostOnWifi) << "the TUN environment was not prepared on the Wi-Fi interface";
  EXPECT_EQ(GetCachedPhysicalRoute(), (PhysicalRouteInfo{"Wi-Fi", 12, "192.168.0.1"}));
}

}  // namespace
}  // namespace tavrix::testing
