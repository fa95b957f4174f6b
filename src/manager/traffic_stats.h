#pragma once
// The session's traffic as the page shows it: bytes, speeds, duration and link figures.
#include <cstdint>
#include <string>

#include "common/json.h"

namespace tavrix {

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
