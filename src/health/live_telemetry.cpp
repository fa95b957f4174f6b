// Samples of the live link figures: two TCP connections to the server in use, 40 ms apart,
// through the physical interface.
#include "health/live_telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>

#include "common/log.h"
#include "health/physical_dialer.h"
#include "health/probe_rules.h"
#include "manager/xray_manager.h"

namespace tavrix {

namespace {

constexpr int kMaxJitterMs = 50;
constexpr int kMinJitterMs = 1;
constexpr int kUnsampledJitterMs = 2;  // what the smoothing starts from before the first figure
constexpr double kMaxLoss = 100;
constexpr double kLossPerFailedPair = 2;
constexpr double kLossPerFailedConnection = 0.3;
constexpr int kJitterPerFailedPair = 8;
constexpr int kJitterPerFailedConnection = 3;
constexpr double kLossDecay = 0.6;
constexpr double kNegligibleLoss = 0.05;  // at or below: gone at once
constexpr double kLowestDecayedLoss = 0.1;  // a decayed loss below this is gone

constexpr int kLowestQuality = 10;
constexpr int kHighestQuality = 100;

// Two answered connections: jitter towards their difference, the loss decays.
LiveLinkFigures afterAnsweredPair(LiveLinkFigures figures, int first, int second) {
  const int difference = std::max(std::abs(first - second), 1);
  const int jitter = figures.jitterMs < 1 ? kUnsampledJitterMs : figures.jitterMs;
  figures.jitterMs = std::clamp(static_cast<int>(0.8 * jitter + 0.2 * difference), kMinJitterMs, kMaxJitterMs);
  if (figures.packetLoss > kNegligibleLoss) {
    figures.packetLoss = std::max(0.0, kLossDecay * figures.packetLoss);
    if (figures.packetLoss < kLowestDecayedLoss) figures.packetLoss = 0;
  } else {
    figures.packetLoss = 0;
  }
  return figures;
}

LiveLinkFigures afterFailures(LiveLinkFigures figures, double loss, int jitter) {
  figures.packetLoss = std::min(kMaxLoss, figures.packetLoss + loss);
  figures.jitterMs = std::min(kMaxJitterMs, figures.jitterMs + jitter);
  return figures;
}

bool coreRunning(XrayManager& m) {
  std::lock_guard lock(m.mu);
  return m.isRunning;
}

// The server the connection uses (the selected one, or the first when that is out of range);
// nullopt when the core is not running or the list is empty.
std::optional<ServerProfile> serverInUse(XrayManager& m) {
  std::lock_guard lock(m.mu);
  if (!m.isRunning || m.servers.empty()) return std::nullopt;
  const std::int64_t selected = m.settings.SelectedServer;
  const bool inRange = selected >= 0 && static_cast<std::size_t>(selected) < m.servers.size();
  return m.servers[inRange ? static_cast<std::size_t>(selected) : 0];
}

void takeLiveTelemetrySample(XrayManager& m) {
  const std::optional<ServerProfile> server = serverInUse(m);
  if (!server) return;
  const ProbeTarget target = liveLinkTarget(*server);
  const PhysicalDialer dialer = createPhysicalDialer(m.linkHealthTimings.liveSampleConnect);
  const std::optional<int> first = dialer.timeConnection(target.host, target.port);
  if (!coreRunning(m)) return;
  std::this_thread::sleep_for(m.linkHealthTimings.liveSamplePause);
  const std::optional<int> second = dialer.timeConnection(target.host, target.port);
  if (!coreRunning(m)) return;

  std::lock_guard lock(m.liveTelemetryMu);
  const LiveLinkFigures next =
      updateLiveLinkFigures({m.liveJitterMs, m.livePacketLoss, m.liveLinkQuality}, first, second);
  m.liveJitterMs = next.jitterMs;
  m.livePacketLoss = next.packetLoss;
  m.liveLinkQuality = next.linkQuality;
}

}  // namespace

LiveLinkFigures updateLiveLinkFigures(const LiveLinkFigures& previous, std::optional<int> first,
                                      std::optional<int> second) {
  LiveLinkFigures next = previous;
  if (!first && !second) {
    next = afterFailures(previous, kLossPerFailedPair, kJitterPerFailedPair);
  } else if (!first || !second) {
    next = afterFailures(previous, kLossPerFailedConnection, kJitterPerFailedConnection);
  } else {
    next = afterAnsweredPair(previous, *first, *second);
  }
  next.linkQuality = liveLinkQuality(next.packetLoss, next.jitterMs);
  return next;
}

int liveLinkQuality(double packetLoss, int jitterMs) {
  const double score = 100 - 6 * packetLoss - std::max(0.0, (jitterMs - 5) / 2.5);
  return std::clamp(static_cast<int>(std::lround(score)), kLowestQuality, kHighestQuality);
}

void XrayManager::sampleLiveTelemetry() {
  bool idle = false;
  if (!isSamplingLiveTelemetry.compare_exchange_strong(idle, true)) return;
  struct SamplingEnds {
    std::atomic<bool>& flag;
    ~SamplingEnds() { flag.store(false); }
  } samplingEnds{isSamplingLiveTelemetry};
  try {
    takeLiveTelemetrySample(*this);
  } catch (const std::exception& e) {
    logf("RECOVER in sampleLiveTelemetry: %s", e.what());
  } catch (...) {
    logf("RECOVER in sampleLiveTelemetry: unknown exception");
  }
}

}  // namespace tavrix
