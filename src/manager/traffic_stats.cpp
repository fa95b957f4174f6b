// The session's traffic: the core's counters carried across core replacements, speeds sampled
// from them, finished sessions booked into the monthly totals, and the figures for the page.
#include "manager/traffic_stats.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/text.h"
#include "common/timefmt.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"

namespace tavrix {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;
constexpr double kKiB = 1024.0;
constexpr std::int64_t kHoursShownWithoutDays = 99;

// Speeds are sampled over at least this long; a poll sooner than that reports the last sample.
constexpr std::chrono::milliseconds kShortestSpeedSample{800};
// The live link figures are sampled at most this often.
constexpr std::chrono::seconds kLiveTelemetryInterval{5};

// What a connection shows before its first telemetry sample.
constexpr int kStartJitterMs = 2;
constexpr double kStartPacketLoss = 0;
constexpr int kStartLinkQuality = 99;

// What the speed sampling of one poll starts from (read under mu).
struct SpeedSampleState {
  bool running = false;
  WallTime sessionStart{};
  WallTime lastSample{};
  TrafficReading lastTotals;
  double speedDown = 0;
  double speedUp = 0;
};

struct LiveFigures {
  int jitterMs = 0;
  double packetLoss = 0;
  int linkQuality = 0;
};

// Bytes since the last sample; a counter that went backwards (a new core) is a fresh count.
std::uint64_t bytesSince(std::uint64_t total, std::uint64_t last) { return total < last ? total : total - last; }

double secondsBetween(WallTime from, WallTime to) { return std::chrono::duration<double>(to - from).count(); }

std::int64_t wholeSecondsBetween(WallTime from, WallTime to) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

SpeedSampleState readSpeedSampleState(XrayManager& m) {
  std::lock_guard lock(m.mu);
  return SpeedSampleState{.running = m.isRunning,
                          .sessionStart = m.sessionStart,
                          .lastSample = m.lastSpeedSample,
                          .lastTotals = {m.lastDown, m.lastUp},
                          .speedDown = m.speedDown,
                          .speedUp = m.speedUp};
}

TrafficReading sessionTotals(const XrayManager& m) { return {m.trafficDown.load(), m.trafficUp.load()}; }

// The speeds to report: a new sample (stored as the manager's last) when the last one is old
// enough, else the last sample's speeds.
std::pair<double, double> sampleSpeeds(XrayManager& m, const SpeedSampleState& state, TrafficReading totals,
                                       WallTime now) {
  const double seconds = secondsBetween(state.lastSample, now);
  if (seconds < std::chrono::duration<double>(kShortestSpeedSample).count()) return {state.speedDown, state.speedUp};
  const double down = static_cast<double>(bytesSince(totals.down, state.lastTotals.down)) / seconds;
  const double up = static_cast<double>(bytesSince(totals.up, state.lastTotals.up)) / seconds;
  std::lock_guard lock(m.mu);
  m.speedDown = down;
  m.speedUp = up;
  m.lastDown = totals.down;
  m.lastUp = totals.up;
  m.lastSpeedSample = now;
  return {down, up};
}

// The live link figures of a running connection, and whether a new sample is due now (then the
// time of the last sample is set to now, so that one sample at most starts per interval).
std::pair<LiveFigures, bool> pollLiveTelemetry(XrayManager& m, WallTime now) {
  std::lock_guard lock(m.liveTelemetryMu);
  if (m.liveLinkQuality < 1) {
    m.liveJitterMs = kStartJitterMs;
    m.livePacketLoss = kStartPacketLoss;
    m.liveLinkQuality = kStartLinkQuality;
  }
  const LiveFigures figures{m.liveJitterMs, m.livePacketLoss, m.liveLinkQuality};
  const bool sampleDue = now - m.lastLiveTelemetrySample >= kLiveTelemetryInterval;
  if (sampleDue) m.lastLiveTelemetrySample = now;
  return {figures, sampleDue};
}

// The session counters and speeds back to zero. Caller holds mu.
void zeroSessionCountersLocked(XrayManager& m) {
  for (auto* counter : {&m.sessionBaseDown, &m.sessionBaseUp, &m.trafficDown, &m.trafficUp}) counter->store(0);
  m.lastDown = m.lastUp = 0;
  m.speedDown = m.speedUp = 0;
}

}  // namespace

TrafficSources systemTrafficSources() {
  return TrafficSources{.now = [] { return std::chrono::system_clock::now(); }, .readCore = QueryXrayMetrics};
}

Json toJson(const RealTrafficStats& stats) {
  // Json objects keep their keys in ascending byte order, as the page expects.
  return Json{{"bytesDown", stats.BytesDown},       {"bytesUp", stats.BytesUp},
              {"bytesDownMb", stats.BytesDownMB},   {"bytesUpMb", stats.BytesUpMB},
              {"speedDown", stats.SpeedDown},       {"speedUp", stats.SpeedUp},
              {"speedDownStr", stats.SpeedDownStr}, {"speedUpStr", stats.SpeedUpStr},
              {"durationSec", stats.DurationSec},   {"durationStr", stats.DurationStr},
              {"isConnected", stats.IsConnected},   {"jitterMs", stats.JitterMs},
              {"packetLoss", stats.PacketLoss},     {"linkQuality", stats.LinkQuality}};
}

std::string formatMB(std::uint64_t bytes) {
  const double n = static_cast<double>(bytes);
  if (n < kGiB) return strf("%.1f MB", n / kMiB);
  return strf("%.2f GB", n / kGiB);
}

std::string formatSpeed(double bytesPerSecond) {
  if (bytesPerSecond >= kMiB) return strf("%.1f MB/s", bytesPerSecond / kMiB);
  if (bytesPerSecond >= kKiB) return strf("%.0f KB/s", bytesPerSecond / kKiB);
  return strf("%.0f B/s", bytesPerSecond);
}

std::string formatSessionDuration(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(0, seconds);
  const std::int64_t hours = s / 3600;
  const int minutes = static_cast<int>(s / 60 % 60);
  const int secs = static_cast<int>(s % 60);
  if (hours > kHoursShownWithoutDays) {
    return strf("%02lld:%02d:%02d:%02d", static_cast<long long>(hours / 24), static_cast<int>(hours % 24), minutes,
                secs);
  }
  return strf("%02d:%02d:%02d", static_cast<int>(hours), minutes, secs);
}

void XrayManager::refreshSessionTraffic() {
  // The core the counters belong to. They are read without mu (loopback HTTP); a stop or a core
  // replacement meanwhile has booked or carried the session already, and the reading is stale.
  std::shared_ptr<CoreProcess> core;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu);
    // A hot reload between its cores: whatever answers now is the old core, whose counters the
    // reload carries into the session's base itself.
    if (!isRunning || retiringCore) return;
    core = cmd;
    generation = connectGen;
  }
  const TrafficReading reading = trafficSources.readCore();
  if (reading.isZero()) return;  // no answer: the totals stay as they were
  std::lock_guard lock(mu);
  if (!isRunning || cmd != core || connectGen != generation) return;
  storeSessionReading(reading);
}

void XrayManager::takeLastTrafficReading() {
  const TrafficReading reading = trafficSources.readCore();
  if (!reading.isZero()) storeSessionReading(reading);
}

void XrayManager::storeSessionReading(TrafficReading reading) {
  trafficDown.store(reading.down + sessionBaseDown.load());
  trafficUp.store(reading.up + sessionBaseUp.load());
}

void XrayManager::carrySessionTrafficAcrossCoreReplacement() {
  const TrafficReading reading = trafficSources.readCore();
  if (reading.isZero()) return;
  const std::uint64_t down = sessionBaseDown.fetch_add(reading.down) + reading.down;
  const std::uint64_t up = sessionBaseUp.fetch_add(reading.up) + reading.up;
  trafficDown.store(down);
  trafficUp.store(up);
  std::lock_guard lock(mu);
  lastDown = down;
  lastUp = up;
}

void XrayManager::resetSessionTrafficLocked(WallTime now) {
  zeroSessionCountersLocked(*this);
  sessionStart = now;
  lastSpeedSample = now;
}

void XrayManager::rollMonthlyTotalsLocked(WallTime now) {
  const std::string month = formatMonth(now);
  if (settings.MonthlyMonth == month) return;
  settings.MonthlyMonth = month;
  settings.MonthlyBytesDown = 0;
  settings.MonthlyBytesUp = 0;
}

void XrayManager::bookSessionTrafficLocked(WallTime now) {
  rollMonthlyTotalsLocked(now);
  settings.MonthlyBytesDown += trafficDown.load();
  settings.MonthlyBytesUp += trafficUp.load();
  zeroSessionCountersLocked(*this);
  sessionStart = {};
  saveSettings();
}

RealTrafficStats XrayManager::GetRealTraffic() {
  const WallTime now = trafficSources.now();
  const SpeedSampleState state = readSpeedSampleState(*this);
  const bool sessionOpen = state.running && state.sessionStart != WallTime{};
  const std::int64_t durationSec = sessionOpen ? wholeSecondsBetween(state.sessionStart, now) : 0;
  if (state.running) refreshSessionTraffic();
  const TrafficReading totals = sessionTotals(*this);
  const auto [down, up] = sampleSpeeds(*this, state, totals, now);
  LiveFigures live;
  if (state.running) {
    bool sampleDue = false;
    std::tie(live, sampleDue) = pollLiveTelemetry(*this, now);
    if (sampleDue && trafficSources.sampleLiveTelemetry) {
      tasks_.go("sampleLiveTelemetry", trafficSources.sampleLiveTelemetry);
    }
  }

  RealTrafficStats stats;
  stats.BytesDown = totals.down;
  stats.BytesUp = totals.up;
  stats.BytesDownMB = formatMB(totals.down);
  stats.BytesUpMB = formatMB(totals.up);
  stats.SpeedDown = down;
  stats.SpeedUp = up;
  stats.SpeedDownStr = formatSpeed(down);
  stats.SpeedUpStr = formatSpeed(up);
  stats.DurationSec = durationSec;
  stats.DurationStr = formatSessionDuration(durationSec);
  stats.IsConnected = state.running;
  stats.JitterMs = live.jitterMs;
  stats.PacketLoss = live.packetLoss;
  stats.LinkQuality = live.linkQuality;
  return stats;
}

}  // namespace tavrix
