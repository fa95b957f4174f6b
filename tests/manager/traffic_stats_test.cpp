// The session's traffic figures: formatting, speed sampling, carry-over across a core
// replacement, and booking into the monthly totals, on a manager with its own clock and core.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "common/json.h"
#include "manager/traffic_stats.h"
#include "manager/xray_manager.h"
#include "model/settings.h"
#include "platform/files.h"
#include "shell/new_manager.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using testing::ScopedSimHost;

// A local date and time as the clock gives it.
WallTime trafficLocalTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// --- formatting ---

TEST(TrafficFormat, MegabytesBelowOneGibibyteGigabytesFromThere) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 MB"},
      {104857, "0.1 MB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},  // one byte below 1 GiB, rounded
      {1073741824, "1.00 GB"},
      {1610612736, "1.50 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMB(c.bytes), c.text) << c.bytes;
}

TEST(TrafficFormat, SpeedInBytesKilobytesOrMegabytesPerSecond) {
  const struct {
    double bytesPerSecond;
    const char* text;
  } cases[] = {
      {0, "0 B/s"},        {1023, "1023 B/s"},      {1024, "1 KB/s"},      {1536, "2 KB/s"},
      {1048575, "1024 KB/s"}, {1048576, "1.0 MB/s"}, {1572864, "1.5 MB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSpeed(c.bytesPerSecond), c.text) << c.bytesPerSecond;
}

TEST(TrafficFormat, DurationShowsDaysOnlyBeyond99Hours) {
  const struct {
    std::chrono::seconds elapsed;
    const char* text;
  } cases[] = {
      {0s, "00:00:00"},
      {61s, "00:01:01"},
      {99h + 59min, "99:59:00"},
      {99h + 59min + 59s, "99:59:59"},
      {100h, "04:04:00:00"},
      {1000h + 5min + 7s, "41:16:05:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSessionDuration(c.elapsed.count()), c.text) << c.elapsed.count();
}

TEST(TrafficFormat, JsonHasTheKeysOfThePageInByteOrder) {
  RealTrafficStats stats;
  stats.BytesDown = 5;
  stats.BytesDownMB = "0.0 MB";
  stats.SpeedUp = 1.5;
  stats.DurationStr = "00:00:01";
  stats.IsConnected = true;
  stats.LinkQuality = 99;
  EXPECT_EQ(toJson(stats).dump(),
            R"({"bytesDown":5,"bytesDownMb":"0.0 MB","bytesUp":0,"bytesUpMb":"","durationSec":0,)"
            R"("durationStr":"00:00:01","isConnected":true,"jitterMs":0,"linkQuality":99,"packetLoss":0.0,)"
            R"("speedDown":0.0,"speedDownStr":"","speedUp":1.5,"speedUpStr":""})");
}

// --- the manager's figures ---

class TrafficStatsTest : public ::testing::Test {
 protected:
  TrafficStatsTest() {
    m->trafficSources = TrafficSources{.now = [this] { return clock; },
                                       .readCore = [this] {
                                         ++coreReadings;
                                         return core;
                                       }};
  }
  // A connection comes up now.
  void connect() {
    std::lock_guard lock(m->mu);
    m->isRunning = true;
    m->resetSessionTrafficLocked(clock);
  }
  void disconnectAndBook() {
    std::lock_guard lock(m->mu);
    m->isRunning = false;
    m->bookSessionTrafficLocked(clock);
  }
  RealTrafficStats pollAfter(std::chrono::milliseconds elapsed, TrafficReading reading) {
    clock += elapsed;
    core = reading;
    return m->GetRealTraffic();
  }
  AppSettings settings() {
    std::lock_guard lock(m->mu);
    return m->settings;
  }

  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
  WallTime clock = trafficLocalTime(2026, 2, 27, 10, 0);
  TrafficReading core;
  int coreReadings = 0;
};

const RealTrafficStats kIdleFigures{.BytesDownMB = "0.0 MB",
                                    .BytesUpMB = "0.0 MB",
                                    .SpeedDownStr = "0 B/s",
                                    .SpeedUpStr = "0 B/s",
                                    .DurationStr = "00:00:00"};

TEST_F(TrafficStatsTest, NotConnectedEverythingIsZero) {
  EXPECT_EQ(toJson(m->GetRealTraffic()), toJson(kIdleFigures)) << "before the first connection";
  EXPECT_EQ(coreReadings, 0) << "no core, no reading";

  connect();
  const RealTrafficStats busy = pollAfter(2s, {3'000'000, 40'000});
  EXPECT_TRUE(busy.IsConnected);
  EXPECT_EQ(busy.BytesDown, 3'000'000u);
  disconnectAndBook();
  EXPECT_EQ(toJson(pollAfter(1s, {})), toJson(kIdleFigures)) << "after a stop";
}

TEST_F(TrafficStatsTest, APollWithinTheSampleTimeReportsThePreviousSpeeds) {
  connect();
  const RealTrafficStats first = pollAfter(1s, {2000, 500});
  EXPECT_DOUBLE_EQ(first.SpeedDown, 2000);
  EXPECT_DOUBLE_EQ(first.SpeedUp, 500);
  EXPECT_EQ(first.SpeedDownStr, "2 KB/s");

  const RealTrafficStats second = pollAfter(500ms, {9000, 900});
  EXPECT_EQ(second.BytesDown, 9000u) << "the totals are always fresh";
  EXPECT_DOUBLE_EQ(second.SpeedDown, 2000);
  EXPECT_DOUBLE_EQ(second.SpeedUp, 500);

  const RealTrafficStats third = pollAfter(500ms, {9000, 900});
  EXPECT_DOUBLE_EQ(third.SpeedDown, 7000) << "one second since the first sample";
  EXPECT_DOUBLE_EQ(third.SpeedUp, 400);
}

TEST_F(TrafficStatsTest, AZeroReadingLeavesTheTotals) {
  connect();
  pollAfter(1s, {5000, 100});
  const RealTrafficStats unanswered = pollAfter(1s, {0, 0});
  EXPECT_EQ(unanswered.BytesDown, 5000u);
  EXPECT_EQ(unanswered.BytesUp, 100u);
  EXPECT_DOUBLE_EQ(unanswered.SpeedDown, 0);
}

TEST_F(TrafficStatsTest, ACounterThatWentBackwardsIsAFreshCount) {
  connect();
  pollAfter(1s, {10'000, 2'000});
  const RealTrafficStats restarted = pollAfter(2s, {300, 50});
  EXPECT_EQ(restarted.BytesDown, 300u);
  EXPECT_DOUBLE_EQ(restarted.SpeedDown, 150);
  EXPECT_DOUBLE_EQ(restarted.SpeedUp, 25);
}

// The carry-over alone; a real replacement with polls before and after is in the hot reload tests.
TEST_F(TrafficStatsTest, TheCarryOverAddsTheOldCoresLastReadingToTheSessionBase) {
  connect();
  EXPECT_EQ(pollAfter(1s, {4000, 400}).BytesDown, 4000u);

  clock += 500ms;
  core = {6000, 600};  // the old core's last reading
  m->carrySessionTrafficAcrossCoreReplacement();
  EXPECT_EQ(m->trafficDown.load(), 6000u);
  EXPECT_EQ(m->sessionBaseDown.load(), 6000u);

  const RealTrafficStats afterReload = pollAfter(500ms, {500, 50});  // the new core counts from zero
  EXPECT_EQ(afterReload.BytesDown, 6500u);
  EXPECT_EQ(afterReload.BytesUp, 650u);
  EXPECT_DOUBLE_EQ(afterReload.SpeedDown, 500) << "only what the new core moved since the carry";
  EXPECT_DOUBLE_EQ(afterReload.SpeedUp, 50);

  core = {};  // an old core that does not answer carries nothing
  m->carrySessionTrafficAcrossCoreReplacement();
  EXPECT_EQ(m->sessionBaseDown.load(), 6000u);
  EXPECT_EQ(m->trafficDown.load(), 6500u);
}

TEST_F(TrafficStatsTest, DurationCountsWholeSecondsSinceTheStart) {
  const struct {
    std::chrono::milliseconds elapsed;
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {1999ms, 1, "00:00:01"},
      {99h + 59min, 359'940, "99:59:00"},
      {100h, 360'000, "04:04:00:00"},
  };
  for (const auto& c : cases) {
    connect();
    const RealTrafficStats stats = pollAfter(c.elapsed, {});
    EXPECT_EQ(stats.DurationSec, c.seconds) << c.text;
    EXPECT_EQ(stats.DurationStr, c.text);
  }
}

TEST_F(TrafficStatsTest, LinkFiguresStartAtDefaultsAndASampleIsDueEveryFiveSeconds) {
  connect();
  {
    std::lock_guard lock(m->liveTelemetryMu);
    m->lastLiveTelemetrySample = clock;
  }
  auto lastSample = [this] {
    std::lock_guard lock(m->liveTelemetryMu);
    return m->lastLiveTelemetrySample;
  };
  const WallTime start = clock;

  const RealTrafficStats first = pollAfter(1s, {});
  EXPECT_EQ(first.JitterMs, 2);
  EXPECT_DOUBLE_EQ(first.PacketLoss, 0);
  EXPECT_EQ(first.LinkQuality, 99);
  EXPECT_EQ(lastSample(), start) << "not due yet";

  {
    std::lock_guard lock(m->liveTelemetryMu);
    m->liveJitterMs = 7;
    m->livePacketLoss = 1.5;
    m->liveLinkQuality = 80;
  }
  const RealTrafficStats due = pollAfter(4s, {});
  EXPECT_EQ(due.JitterMs, 7) << "the figures of the previous sample";
  EXPECT_DOUBLE_EQ(due.PacketLoss, 1.5);
  EXPECT_EQ(due.LinkQuality, 80);
  EXPECT_EQ(lastSample(), start + 5s);

  pollAfter(4999ms, {});
  EXPECT_EQ(lastSample(), start + 5s);
  pollAfter(1ms, {});
  EXPECT_EQ(lastSample(), start + 10s);
}

TEST_F(TrafficStatsTest, AReadingOfACoreThatStoppedMeanwhileIsNotBookedTwice) {
  connect();
  pollAfter(1s, {4000, 400});
  // The next reading is taken while a stop books the session: that reading belongs to the
  // booked session and must not reappear as the new one's.
  m->trafficSources.readCore = [this] {
    disconnectAndBook();
    return TrafficReading{5000, 500};
  };
  for (const bool subInfo : {false, true}) {
    SCOPED_TRACE(subInfo ? "account figures" : "traffic figures");
    if (subInfo) {
      connect();
      m->GetSubInfo();
    } else {
      pollAfter(1s, {});
    }
    EXPECT_EQ(m->trafficDown.load(), 0u);
    EXPECT_EQ(m->trafficUp.load(), 0u);
  }
  EXPECT_EQ(settings().MonthlyBytesDown, 4000u) << "the first session once, the second empty one adds nothing";
  EXPECT_EQ(settings().MonthlyBytesUp, 400u);
}

TEST_F(TrafficStatsTest, StopOnFirstOfMarchBooksAFebruarySessionIntoMarch) {
  {
    std::lock_guard lock(m->mu);
    m->settings.MonthlyMonth = "2026-02";
    m->settings.MonthlyBytesDown = 1000;
    m->settings.MonthlyBytesUp = 100;
  }
  clock = trafficLocalTime(2026, 2, 28, 23, 0);
  connect();
  pollAfter(90min, {5000, 700});  // 1 March, 00:30
  disconnectAndBook();

  const AppSettings booked = settings();
  EXPECT_EQ(booked.MonthlyMonth, "2026-03");
  EXPECT_EQ(booked.MonthlyBytesDown, 5000u) << "February's figures are gone, the whole session counts in March";
  EXPECT_EQ(booked.MonthlyBytesUp, 700u);
  {
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->sessionStart, WallTime{});
    EXPECT_EQ(m->lastDown, 0u);
    EXPECT_DOUBLE_EQ(m->speedDown, 0);
  }
  for (const auto* counter : {&m->trafficDown, &m->trafficUp, &m->sessionBaseDown, &m->sessionBaseUp}) {
    EXPECT_EQ(counter->load(), 0u);
  }
  auto saved = platform::readFile(settingsFilePath(m->appDir));
  ASSERT_TRUE(saved) << saved.error().message;
  const Json file = Json::parse(*saved);
  EXPECT_EQ(file["monthlyMonth"], "2026-03");
  EXPECT_EQ(file["monthlyBytesDown"], 5000);

  // A second session in the same month adds to it.
  connect();
  pollAfter(1h, {100, 10});
  disconnectAndBook();
  EXPECT_EQ(settings().MonthlyBytesDown, 5100u);
  EXPECT_EQ(settings().MonthlyBytesUp, 710u);
}

}  // namespace
}  // namespace tavrix
