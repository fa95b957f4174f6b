// A connection in TUN mode on the simulated host: the start prepares the network around the TUN
// adapter and adds the capture routes, the stop leaves the route table as it found it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "common/text.h"
#include "lifecycle_fixture.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "winnet/tun_environment.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kTunAdapterIndex = 40;

std::vector<std::string> routeTableTexts() {
  std::vector<std::string> out;
  for (const auto& r : sim::routes()) {
    out.push_back(strf("%s/%s via %s if %d", r.destination.c_str(), r.mask.c_str(), r.gateway.c_str(), r.ifIndex));
  }
  return out;
}

class TunLifecycleTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    sim::setAdmin(true);
    useFakeCore(FakeCore::RunsUntilInterrupted);
    m_->lifecycleTimings.tunAdapterDelay = 10ms;
    TunTimings fast;
    fast.captureRecheckDelay = 1ms;
    fast.adapterLookupInterval = 1ms;
    setTunTimings(fast);
    // The Wintun driver beside the core, and TUN mode chosen.
    ASSERT_TRUE(platform::writeFile(m_->xrayBinPath.parent_path() / "wintun.dll", "MZ driver").has_value());
    std::lock_guard lock(m_->mu);
    m_->settings.TunMode = true;
  }
  void TearDown() override {
    LifecycleTest::TearDown();
    waitForTunCaptureRouteChecks();
    setTunTimings(TunTimings{});
  }
  // The script core creates no adapter: the host gets the one the real core would bring up.
  static void bringUpTunAdapter() {
    sim::addAdapter(sim::SimAdapter{kTunAdapterIndex, "tavrix_tun", "Wintun Userspace Tunnel", {"10.255.199.1/30"}, ""});
  }
};

TEST_F(TunLifecycleTest, StartCapturesTrafficIntoTheAdapterAndStopRestoresTheRoutes) {
  bringUpTunAdapter();
  const auto before = routeTableTexts();
  ASSERT_TRUE(m_->Start(0));
  EXPECT_THAT(m_->GetLatestLog(), HasSubstr("TUN Wintun mode active (Admin)"));
  EXPECT_TRUE(isTunRoutingActive());
  for (const auto& row : kTunCaptureRoutes) {
    const std::string capture = strf("%s/%s via 10.255.199.2 if %d", row.routeDest, row.routeMask, kTunAdapterIndex);
    EXPECT_TRUE(lifecycleEventually([&] {
      const auto now = routeTableTexts();
      return std::find(now.begin(), now.end(), capture) != now.end();
    })) << capture;
  }
  EXPECT_EQ(enabledDesktopProxyServer(), std::nullopt) << "TUN mode leaves the system proxy off";

  ASSERT_TRUE(m_->Stop());
  EXPECT_FALSE(isTunRoutingActive());
  EXPECT_EQ(routeTableTexts(), before);
}

TEST_F(TunLifecycleTest, WithoutTheDriverTheStartFallsBackToTheSystemProxy) {
  fs::remove(m_->xrayBinPath.parent_path() / "wintun.dll");
  ASSERT_TRUE(m_->Start(0));
  EXPECT_FALSE(isTunRoutingActive());
  EXPECT_THAT(m_->GetLatestLog(), Not(HasSubstr("TUN Wintun mode active")));
  ASSERT_TRUE(m_->Stop());
}

}  // namespace
}  // namespace tavrix::testing
