// The latency probe of one server: a TCP connection to its port through the physical interface,
// smoothed into the server's telemetry record, with isolated failures tolerated.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "health/physical_dialer.h"
#include "health/probe_rules.h"
#include "health/server_telemetry.h"
#include "manager/xray_manager.h"

namespace tavrix {

std::mutex serverTelemetryMu;
std::map<std::string, ServerTelemetryState> serverTelemetry;
std::atomic<std::int32_t> pingProbeRunning{0};

namespace {

// What the server in use reports while its probe has no latency to give.
constexpr int kActiveServerDefaultPingMs = 145;
// Measured times below these count as these (a connection that short is no measurement).
constexpr int kActiveServerShortestSampleMs = 10;
constexpr int kActiveServerShortSampleMs = 15;
constexpr int kShortSampleMs = 15;
// Failures in a row that still report the last good latency.
constexpr int kToleratedFailures = 2;

// One TCP connection through a new physical dialler: the whole milliseconds it took, or nothing.
std::optional<int> timedConnection(const ProbeTarget& target, std::chrono::milliseconds limit) {
  return createPhysicalDialer(limit).timeConnection(target.host, target.port);
}

// The record of a server, created with the list's latency when it has none yet. Caller holds
// serverTelemetryMu.
ServerTelemetryState& telemetryRecordLocked(const ServerProfile& profile) {
  const auto [record, created] = serverTelemetry.try_emplace(serverTelemetryKey(profile));
  if (created) record->second.lastGoodPing = std::max(profile.PingMs, 0);
  return record->second;
}

// The connection's own server: measured when it answers, but judged by the watchdog only, so it
// is always reported available and its failure count is left alone.
LivenessProbe probeServerInUse(const ServerProfile& profile, const ProbeTarget& target, int penalty,
                               const LinkHealthTimings& timings) {
  const std::optional<int> elapsed = timedConnection(target, timings.probeAttempt);
  std::lock_guard lock(serverTelemetryMu);
  ServerTelemetryState& record = telemetryRecordLocked(profile);
  if (elapsed) {
    const int sample = *elapsed + penalty;
    const int counted = sample < kActiveServerShortestSampleMs ? kActiveServerShortSampleMs : sample;
    record.lastGoodPing = smoothLatency(record.lastGoodPing, counted);
    record.lastSuccessAt = std::chrono::system_clock::now();
  }
  return {record.lastGoodPing < 1 ? kActiveServerDefaultPingMs : record.lastGoodPing, true};
}

// Any other server: two attempts; unavailable once the tolerated failures in a row are used up.
LivenessProbe probeOtherServer(const ServerProfile& profile, const ProbeTarget& target, int penalty,
                               const LinkHealthTimings& timings) {
  std::optional<int> elapsed = timedConnection(target, timings.probeAttempt);
  if (!elapsed) {
    std::this_thread::sleep_for(timings.probeRetryPause);
    elapsed = timedConnection(target, timings.probeAttempt);
  }
  std::lock_guard lock(serverTelemetryMu);
  ServerTelemetryState& record = telemetryRecordLocked(profile);
  if (elapsed) {
    record.consecutiveFails = 0;
    record.lastSuccessAt = std::chrono::system_clock::now();
    record.lastGoodPing = smoothLatency(record.lastGoodPing, (*elapsed <= 0 ? kShortSampleMs : *elapsed) + penalty);
    return {record.lastGoodPing, true};
  }
  const int failsBefore = record.consecutiveFails++;
  if (failsBefore < kToleratedFailures && record.lastGoodPing > 0) return {record.lastGoodPing, true};
  record.lastGoodPing = -1;
  return {-1, false};
}

}  // namespace

LivenessProbe XrayManager::probeServerLiveness(const ServerProfile& profile) {
  bool inUse = false;
  {
    std::lock_guard lock(mu);
    inUse = isRunning && profile.Index == currentServerIndexLocked();
  }
  {
    std::lock_guard lock(serverTelemetryMu);
    telemetryRecordLocked(profile);
  }
  const ProbeTarget target = latencyProbeTarget(profile);
  const int penalty = target.direct ? 0 : frontPenaltyMs(profile);
  return inUse ? probeServerInUse(profile, target, penalty, linkHealthTimings)
               : probeOtherServer(profile, target, penalty, linkHealthTimings);
}

}  // namespace tavrix
