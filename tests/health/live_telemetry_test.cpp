// The live link figures: the update rule as a table, and real samples against loopback peers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "common/cancel.h"
#include "health/live_telemetry.h"
#include "health/loopback_listeners.h"
#include "support/server_list_fixture.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

constexpr LiveLinkFigures kConnectionStart{.jitterMs = 2, .packetLoss = 0, .linkQuality = 99};
constexpr std::optional<int> kFailed = std::nullopt;

TEST(LiveLinkFigures, OneSampleMovesTheFiguresByItsOutcome) {
  const struct {
    const char* what;
    LiveLinkFigures before;
    std::optional<int> first, second;
    LiveLinkFigures after;
  } cases[] = {
      {"30 and 42 ms", kConnectionStart, 30, 42, {4, 0, 100}},
      {"both failed", kConnectionStart, kFailed, kFailed, {10, 2, 86}},
      {"one failed", kConnectionStart, 30, kFailed, {5, 0.3, 98}},
      {"the other failed", kConnectionStart, kFailed, 30, {5, 0.3, 98}},
      {"0 ms is an answer too", kConnectionStart, 0, 0, {1, 0, 100}},
      {"no jitter yet counts as 2", {0, 0, 0}, 10, 30, {5, 0, 100}},
      {"jitter stops at 50", {48, 0, 82}, kFailed, kFailed, {50, 2, 70}},
      {"loss stops at 100", {50, 99.9, 10}, kFailed, 10, {50, 100, 10}},
      {"a large difference moves jitter by a fifth", {10, 0, 98}, 10, 210, {48, 0, 83}},
      {"a loss of 0.05 or less is gone", {2, 0.05, 100}, 20, 20, {1, 0, 100}},
      {"a decayed loss below 0.1 is gone", {2, 0.16, 99}, 20, 20, {1, 0, 100}},
      {"a loss decays by 0.6", {2, 10, 40}, 20, 20, {1, 6, 64}},
  };
  for (const auto& c : cases) {
    const LiveLinkFigures after = updateLiveLinkFigures(c.before, c.first, c.second);
    EXPECT_EQ(after.jitterMs, c.after.jitterMs) << c.what;
    EXPECT_NEAR(after.packetLoss, c.after.packetLoss, 1e-9) << c.what;
    EXPECT_EQ(after.linkQuality, c.after.linkQuality) << c.what;
  }
}

TEST(LiveLinkFigures, TenFailedSamplesThenRecoveryDecaysTheLossToZero) {
  LiveLinkFigures figures = kConnectionStart;
  for (int i = 0; i < 10; ++i) figures = updateLiveLinkFigures(figures, kFailed, kFailed);
  EXPECT_EQ(figures.jitterMs, 50);
  EXPECT_NEAR(figures.packetLoss, 20, 1e-9);
  EXPECT_EQ(figures.linkQuality, 10) << "100 - 120 - 18, kept at 10";

  std::vector<double> losses;
  while (figures.packetLoss > 0 && losses.size() < 20) {
    const double before = figures.packetLoss;
    figures = updateLiveLinkFigures(figures, 20, 21);
    const double expected = before * 0.6 < 0.1 ? 0 : before * 0.6;
    EXPECT_NEAR(figures.packetLoss, expected, 1e-9) << "after a loss of " << before;
    losses.push_back(figures.packetLoss);
  }
  EXPECT_EQ(losses.size(), 11u) << "20 * 0.6^11 is 0.073: the eleventh sample clears it";
  EXPECT_EQ(figures.packetLoss, 0);
}

TEST(LiveLinkFigures, QualityRoundsHalvesAwayFromZero) {
  EXPECT_EQ(liveLinkQuality(0.25, 5), 99);   // 98.5
  EXPECT_EQ(liveLinkQuality(0, 50), 82);     // 100 - 18
  EXPECT_EQ(liveLinkQuality(0, 6), 100);     // 99.6
  EXPECT_EQ(liveLinkQuality(0, 0), 100);     // jitter below 5 costs nothing
  EXPECT_EQ(liveLinkQuality(100, 50), 10);
}

class LiveTelemetryTest : public testing::ServerListTest {
 protected:
  void SetUp() override {
    SetCachedPhysicalRoute(std::nullopt);
    m->linkHealthTimings.liveSampleConnect = 300ms;
    setFigures(kConnectionStart);
  }
  void TearDown() override {
    testing::ServerListTest::TearDown();
    SetCachedPhysicalRoute(std::nullopt);
  }
  // A running core on a direct server at this port of its loopback address.
  void connectTo(int port) {
    setServers({testing::serverRow("Velcor direct", testing::kDirectServerIp, port)}, 1);
    std::lock_guard lock(m->mu);
    m->isRunning = true;
    m->settings.SelectedServer = 0;
  }
  void setFigures(const LiveLinkFigures& f) {
    std::lock_guard lock(m->liveTelemetryMu);
    m->liveJitterMs = f.jitterMs;
    m->livePacketLoss = f.packetLoss;
    m->liveLinkQuality = f.linkQuality;
  }
  LiveLinkFigures figures() {
    std::lock_guard lock(m->liveTelemetryMu);
    return {m->liveJitterMs, m->livePacketLoss, m->liveLinkQuality};
  }
};

TEST_F(LiveTelemetryTest, ASampleOfAnAnsweringServerKeepsTheLinkClean) {
  testing::AcceptingListener server(testing::kDirectServerIp);
  connectTo(server.port());
  m->sampleLiveTelemetry();
  EXPECT_EQ(server.acceptedOnceAtLeast(2), 2);
  const LiveLinkFigures after = figures();
  EXPECT_GE(after.jitterMs, 1);
  EXPECT_EQ(after.packetLoss, 0);
  EXPECT_EQ(after.linkQuality, liveLinkQuality(0, after.jitterMs));
  EXPECT_FALSE(m->isSamplingLiveTelemetry.load());
}

TEST_F(LiveTelemetryTest, ASampleOfARefusingServerCountsTwoLosses) {
  connectTo(testing::refusingLoopbackPort());
  m->sampleLiveTelemetry();
  EXPECT_EQ(figures(), (LiveLinkFigures{10, 2, 86}));
}

TEST_F(LiveTelemetryTest, ACoreStoppedBetweenTheTwoConnectionsChangesNothing) {
  // The server's first accept stops the core; the pause gives the stop time to land before the
  // sample looks again.
  m->linkHealthTimings.liveSamplePause = 200ms;
  testing::AcceptingListener server(testing::kDirectServerIp, 0, [this] {
    std::lock_guard lock(m->mu);
    m->isRunning = false;
  });
  connectTo(server.port());
  setFigures({7, 1.5, 80});
  m->sampleLiveTelemetry();
  EXPECT_GE(server.acceptedOnceAtLeast(1), 1);
  EXPECT_EQ(figures(), (LiveLinkFigures{7, 1.5, 80}));
  EXPECT_FALSE(m->isSamplingLiveTelemetry.load());
}

TEST_F(LiveTelemetryTest, NoSampleWithoutARunningCoreOrWhileOneRuns) {
  testing::AcceptingListener server(testing::kDirectServerIp);
  connectTo(server.port());
  m->isSamplingLiveTelemetry = true;
  m->sampleLiveTelemetry();
  EXPECT_TRUE(m->isSamplingLiveTelemetry.load()) << "the running sample owns the flag";
  m->isSamplingLiveTelemetry = false;
  {
    std::lock_guard lock(m->mu);
    m->isRunning = false;
  }
  m->sampleLiveTelemetry();
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(figures(), kConnectionStart);
}

TEST_F(LiveTelemetryTest, TheTrafficPollStartsADueSample) {
  testing::AcceptingListener server(testing::kDirectServerIp);
  connectTo(server.port());
  m->trafficSources.readCore = [] { return TrafficReading{}; };
  m->GetRealTraffic();
  ASSERT_EQ(server.acceptedOnceAtLeast(2), 2);
  m->shutdownForTests();  // the sample's task has ended
  EXPECT_EQ(figures().packetLoss, 0);
}

}  // namespace
}  // namespace tavrix
