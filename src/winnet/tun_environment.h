#pragma once
// Windows around the client's TUN adapter: host routes that keep the VPN servers on the physical
// interface, the strong host model there, the adapter's own settings, four capture routes that
// send all other IPv4 traffic into the adapter, and a complete teardown (also run before every
// preparation), plus the boot-time purge of routes a crashed run left.
//
// Every step runs console tools hidden (route, netsh, sc.exe, net.exe); their failures are
// ignored, except that a failed route addition is retried once with "change". Nothing here
// reports an error to its caller. Callers must not hold an XrayManager lock: these block for
// seconds.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "winnet/physical_route.h"
#include "winnet/tun_state.h"

namespace tavrix {

inline constexpr const char* kTunInterfaceName = "tavrix_tun";
inline constexpr const char* kTunAdapterIP = "10.255.199.1";
inline constexpr const char* kTunGatewayIP = "10.255.199.2";
inline constexpr std::string_view kTunSubnetPrefix = "10.255.199.";
inline constexpr const char* kTunIPv6DNS = "::1";

// One capture route: its netsh prefix text and its route.exe destination and mask.
struct TunCaptureRoute {
  const char* netshPrefix;
  const char* routeDest;
  const char* routeMask;
};
inline constexpr std::array<TunCaptureRoute, 4> kTunCaptureRoutes{{
    {"0.0.0.0/1", "0.0.0.0", "128.0.0.0"},
    {"0.0.0.0/2", "0.0.0.0", "192.0.0.0"},
    {"64.0.0.0/2", "64.0.0.0", "192.0.0.0"},
    {"128.0.0.0/1", "128.0.0.0", "128.0.0.0"},
}};

// Serialises ApplyTunAdapterPriority. Lock order: tunAdapterMu, then tunRouteMu.
extern std::mutex tunAdapterMu;

// The waits of this part; tests shorten them.
struct TunTimings {
  std::chrono::milliseconds captureRecheckDelay{300};  // before the capture routes are checked again
  int adapterLookupAttempts = 30;                      // looks for the TUN adapter before giving up
  std::chrono::milliseconds adapterLookupInterval{100};
  std::chrono::milliseconds hostNameResolveLimit{2000};  // per server host name
};
TunTimings tunTimings();
void setTunTimings(const TunTimings& timings);

// Resolves a host name to its addresses (any family); the system resolver by default.
using TunHostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
void setTunHostResolver(TunHostResolver resolver);  // empty: the system resolver again

// The IPv4 addresses (dotted text, each once, in first-seen order) that get host routes: trimmed
// non-empty entries; IPv4 literals (IPv4-mapped IPv6 too) count, other literals do not; anything
// else is a host name resolved one after the other, each within `limit`, and its IPv4 results
// count. Loopback and the TUN subnet never count.
std::vector<std::string> tunBypassAddressSet(const std::vector<std::string>& serverAddresses,
                                             const TunHostResolver& resolver, std::chrono::milliseconds limit);

// The index of the "tavrix_tun" interface, or nullopt when it is missing (one look, no waiting).
std::optional<int> findTunInterfaceIndex();

void EnsureNetSetupServiceRunning();
void PrepareTunEnvironment(const std::vector<std::string>& serverAddresses, const std::optional<PhysicalRouteInfo>& route);
void ApplyTunAdapterPriority();
// Adds the capture routes and starts their background check; the caller holds tunRouteMu.
void SetupTunCaptureRoutes();
void RemoveTunCaptureRoutes();
// The full teardown; then host routes of the extra entries that are IP addresses are deleted.
void TeardownTunRouting(const std::vector<std::string>& extraAddresses = {});
// Removes routes a killed client left on the TUN adapter; nothing while TUN routing is active.
void PurgeOrphanTunRoutes();
// When an earlier run was killed between its TUN preparation and its teardown (its record is still
// on disk and TUN routing is not active here), runs the teardown for what that run recorded: its
// server host routes, the physical interface's host model, the IPv6 leak rule, the LAN DNS rules,
// the capture routes. Called by the elevated start.
void RecoverTunEnvironmentAfterCrash();
// Switches weak host send and forwarding off on the interface for IPv4 and IPv6; true when a
// setting was changed through the IP helper API (netsh is the fallback when the API fails).
bool EnsureStrongHostModelEnforced(int interfaceIndex);

// The server addresses that currently have host routes (a copy). Takes tunRouteMu.
std::vector<std::string> tunBypassRouteIPsSnapshot();
// Waits until every background capture-route check started so far has ended.
void waitForTunCaptureRouteChecks();

}  // namespace tavrix
