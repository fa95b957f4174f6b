#pragma once
// The steps a connection's start and its hot reload share: which server runs, the configuration
// it is built from, the launch of the core into the client's job, and pointing the system proxy
// at the core.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace tavrix {

class CoreProcess;
class XrayManager;

// "exit status 3": how a core's end is named in the log and in a failover reason.
std::string describeCoreExit(const std::shared_ptr<CoreProcess>& core);

// Kill switch on and a mode that lets domestic traffic go direct: once the tunnel carries
// traffic, only the emergency WAN block is lifted.
bool liftsWanBlock(bool killSwitch, const std::string& routingMode);

// The server a connection runs: the failover server while in fallback mode, otherwise the
// requested one (-1: the best one; out of range: the first). The caller holds mu.
int connectionServerIndexLocked(const XrayManager& m, int requested);

// Whether `index` names a row of the server list. The caller holds mu.
bool isServerIndexLocked(const XrayManager& m, int index);
// The name of a row of the server list, or `unnamed` when the index names none. The caller holds mu.
std::string serverNameLocked(const XrayManager& m, int index, const std::string& unnamed);
// The next available server after `current`, going round the list ((current + i) mod n for
// i = 1 .. n-1, never `current` itself); -1 when there is none. The caller holds mu.
int nextAvailableServerLocked(const XrayManager& m, int current);

// How long ago `since` was, when it is set and less than `window` ago; nullopt otherwise (also
// for a time after `now`, as after the clock was set back).
std::optional<std::chrono::nanoseconds> elapsedWithin(std::chrono::system_clock::time_point since,
                                                      std::chrono::system_clock::time_point now,
                                                      std::chrono::milliseconds window);

// How often the failback monitor probes the user's server: `base` without a penalty, doubled per
// penalty point up to eight times `base`.
std::chrono::milliseconds failbackInterval(std::chrono::milliseconds base, int penalty);

// The built-in configurations are installed when none are held, and the index is clamped to the
// held ones (out of range: the first). An error when there are still none. The caller holds mu.
Result<int> configurationIndexLocked(XrayManager& m, int index);

// A core launched from the document on disk, after the routing databases were made sure of, and
// the outcome of putting it into the client's job (a failure there leaves the core running).
struct LaunchedCore {
  std::shared_ptr<CoreProcess> core;
  Result<void> jobAssignment;
};
Result<LaunchedCore> launchCoreIntoJob(XrayManager& m);

// The system proxy pointed at the core's HTTP inbound, domestic sites direct unless the mode is
// global, with the user's own direct rules. A failure is logged to the session log.
void pointSystemProxyAtCore(XrayManager& m, const std::string& routingMode, const std::string& customDirect);

}  // namespace tavrix
