#pragma once
// The session's traffic as the page shows it: bytes, speeds, duration and link figures.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"

namespace tavrix {

// One reading of the core's byte counters (downlink, uplink); zero when none could be taken.
struct TrafficReading {
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  bool isZero() const { return down == 0 && up == 0; }
  bool operator==(const TrafficReading&) const = default;
};

// Where the traffic figures come from: the clock and one reading of the running core's counters.
struct TrafficSources {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<TrafficReading()> readCore;
  // Takes one sample of the live link figures (run as a background task when one is due); empty:
  // the figures keep their values. The assembled manager installs the link-health sample.
  std::function<void()> sampleLiveTelemetry;
};
// The system clock and the core's metrics endpoint (QueryXrayMetrics).
TrafficSources systemTrafficSources();

struct RealTrafficStats {
  std::uint64_t BytesDown = 0;   // "bytesDown"
  std::uint64_t BytesUp = 0;     // "bytesUp"
  std::string BytesDownMB;       // "bytesDownMb"
  std::string BytesUpMB;         // "bytesUpMb"
  double SpeedDown = 0;          // "speedDown", bytes per second
  double SpeedUp = 0;            // "speedUp"
  std::string SpeedDownStr;      // "speedDownStr"
  std::string SpeedUpStr;        // "speedUpStr"
  std::int64_t DurationSec = 0;  // "durationSec"
  std::string DurationStr;       // "durationStr"
  bool IsConnected = false;      // "isConnected"
  int JitterMs = 0;              // "jitterMs"
  double PacketLoss = 0;         // "packetLoss", percent
  int LinkQuality = 0;           // "linkQuality"
  bool operator==(const RealTrafficStats&) const = default;
};

Json toJson(const RealTrafficStats& stats);

// "12.3 MB" below 1 GiB, "1.00 GB" from there.
std::string formatMB(std::uint64_t bytes);
// "1.5 MB/s", "12 KB/s", "1023 B/s".
std::string formatSpeed(double bytesPerSecond);
// "HH:MM:SS", or "DD:HH:MM:SS" beyond 99 hours.
std::string formatSessionDuration(std::int64_t seconds);

}  // namespace tavrix
