#pragma once
// The network adapter that really reaches the internet (the physical interface), its IPv4
// address and its default gateway, and the one cached answer the whole program shares.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/socket.h"

namespace tavrix {

struct PhysicalRouteInfo {
  std::string InterfaceName;  // friendly name: "Ethernet", "Wi-Fi"
  int InterfaceIndex = 0;     // > 0 when valid
  std::string GatewayIP;      // dotted IPv4 of the default gateway; may be empty
  bool operator==(const PhysicalRouteInfo&) const = default;
};

// The TUN routing lock; it also guards the cached physical route.
extern std::mutex tunRouteMu;

// Finds the physical interface, ignoring the client's own TUN adapter and other virtual adapters.
Result<PhysicalRouteInfo> DetectPhysicalInterface();
// The IPv4 address of an interface by name (empty name: the physical interface); empty when none.
std::string GetPhysicalInterfaceIPv4(std::string_view interfaceName);
// True when Windows reports no connection or the offline state (false when it cannot be asked).
bool IsWindowsNetworkOffline();
// True when some interface is up, is neither loopback nor virtual by name, and holds an IPv4
// address that is neither loopback nor link-local. False when the interfaces cannot be listed.
bool isDevicePhysicalLinkUp();
// True when the name (an interface name or adapter description) looks like a VPN, tunnel or
// virtual adapter.
bool isVirtualInterfaceName(std::string_view name);
// True for dotted IPv4 text in the client's own TUN subnet or the ranges other virtual networks use.
bool hasRejectedAddressPrefix(std::string_view ip);

struct BestRouteAnswer {
  std::string nextHop;     // usable next hop, or empty (on-link, loopback, rejected)
  int interfaceIndex = 0;  // 0 on failure
};
// The host's best route towards an IPv4 destination.
BestRouteAnswer GetBestRouteNative(std::string_view destination);

struct AdapterGatewayAnswer {
  std::string gateway;   // empty when none
  int adapterIndex = 0;  // 0 when none
};
// The first non-virtual adapter with a usable gateway (and, when given, this first address).
AdapterGatewayAnswer GetPhysicalAdapterInfoNative(std::string_view wantedLocalIp);

// The default gateway of the interface holding this local IPv4, read from "route print".
std::string findGatewayForInterface(std::string_view localIp);
// Any usable physical default gateway; empty when none is found.
std::string GetPhysicalGateway();

// The default gateway in "route print 0.0.0.0" output: lines of five fields "0.0.0.0 0.0.0.0
// gateway interface metric"; smallest metric wins (a non-numeric metric counts as 9999), the
// earlier line on ties. With `localIp` only that interface's lines count. The gateway must be an
// IPv4 address that is neither unspecified (On-link lines drop out), loopback nor rejected.
std::string pickDefaultGateway(std::string_view routePrintOutput, std::optional<std::string_view> localIp);

struct PhysicalDefaultRoute {
  PhysicalRouteInfo route;
  std::string localIPv4;  // empty when the interface has none
};
Result<PhysicalDefaultRoute> GetPhysicalDefaultRoute();

// The cached physical route, or none. Takes tunRouteMu.
std::optional<PhysicalRouteInfo> GetCachedPhysicalRoute();
// Replaces (or with nullopt clears) the cached physical route. Takes tunRouteMu.
void SetCachedPhysicalRoute(std::optional<PhysicalRouteInfo> route);
// The same two for a caller that already holds tunRouteMu.
std::optional<PhysicalRouteInfo> GetCachedPhysicalRouteLocked();
void SetCachedPhysicalRouteLocked(std::optional<PhysicalRouteInfo> route);

// Where a connection that must not enter the tunnel leaves: the physical interface's index (0
// when none is found) and its IPv4 address ("" when it has none).
struct PhysicalBinding {
  int interfaceIndex = 0;
  std::string localIPv4;
};
// The cached physical route, detected and cached when there is none or its index is below 1.
PhysicalBinding physicalInterfaceBinding();
// Ties a new socket of `family` to the physical interface before it connects. True without
// binding when no physical interface is known (the connection is still made); false when the
// system refuses the binding.
bool bindSocketToPhysicalInterface(platform::SocketHandle socket, int family);

}  // namespace tavrix
