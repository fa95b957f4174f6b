#pragma once
// The process-wide latency records of the servers, one per server key (serverTelemetryKey), kept
// across probe rounds for the whole process, and the flag that makes a probe round single-flight.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "manager/xray_manager.h"

namespace tavrix {

struct ServerTelemetryState {
  int consecutiveFails = 0;  // failed probes in a row; a success resets it
  int lastGoodPing = 0;      // smoothed latency in ms; -1 once judged unreachable; 0 never measured
  WallTime lastSuccessAt{};  // when the last probe succeeded
};

// Guards serverTelemetry and every record in it; held for short updates only, never with mu.
extern std::mutex serverTelemetryMu;
extern std::map<std::string, ServerTelemetryState> serverTelemetry;  // serverTelemetryMu
// 1 while a probe round (performPingsProbe) runs.
extern std::atomic<std::int32_t> pingProbeRunning;

}  // namespace tavrix
