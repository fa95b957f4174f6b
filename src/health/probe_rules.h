#pragma once
// The rules of server probing that depend on the server rows alone: where a probe connects, how a
// measured time is adjusted and smoothed, the load figure shown, and the key of a server's record.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/server_types.h"

namespace tavrix {

// Where a probe of a server connects.
struct ProbeTarget {
  std::string host;
  int port = 0;
  bool direct = false;  // straight to the node; otherwise through the service front
  bool operator==(const ProbeTarget&) const = default;
};

// A direct server (reached at its node, not through the front): port 8443, or a name with
// "direct", "tamsel" or "emergency".
bool isDirectServer(const ServerProfile& server);

// A direct server's target: its address, or, when it has none or has the front's address, its
// node's address chosen by name; its port, or 8443 below 1. Any other server's target is the
// front's address with its port, or 8450 below 1.
ProbeTarget latencyProbeTarget(const ServerProfile& server);

// Where a live link sample of the server in use connects: as latencyProbeTarget for a direct
// server; the front's HTTPS port for any other.
ProbeTarget liveLinkTarget(const ServerProfile& server);

// Where the failback monitor probes the user's server directly: its own address when it has one
// and port 8443; otherwise the front's address with its port, or 8450 below 1.
ProbeTarget failbackProbeTarget(const ServerProfile& server);
// The TLS name of that probe: the server's own SNI (trimmed), else the camouflage host of the
// built-in server its name points at ("kyravel": Apple's, "velcor": Cloudflare's blog, any other:
// JetBrains').
std::string failbackCamouflageName(const ServerProfile& server);

// What a time measured through the front is raised by: 48 ms on the way to the kyravel node
// ("kyravel" or "nl" in the name), 45 ms otherwise.
int frontPenaltyMs(const ServerProfile& server);

// A new latency sample folded into the smoothed latency (0 or below: none yet). Large rises are
// taken slowly, large falls quickly; whole milliseconds, truncated.
int smoothLatency(int smoothed, int sample);

// The load shown for an available server at `position` in the list: a base figure of its node
// (direct servers their own) varied by position and latency, within 8 to 30.
int serverLoad(const ServerProfile& server, std::size_t position);

// A route through the front is never shown faster than the direct route to the same node: every
// available front server of the dramon or kyravel node with a latency is raised to at least the
// latency of that node's (last) available direct server plus 10 (dramon) or 8 (kyravel) ms.
void raiseFrontLatenciesToDirectReferences(std::vector<ServerProfile>& servers);

// The key of a server's telemetry record: "address:port|sni|name".
std::string serverTelemetryKey(const ServerProfile& server);

}  // namespace tavrix
