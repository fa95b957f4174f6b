#pragma once
// The network adapter that really reaches the internet (the physical interface), its IPv4
// address and its default gateway, and the one cached answer the whole program shares.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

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
// The cached physical route, or none. Takes tunRouteMu.
std::optional<PhysicalRouteInfo> GetCachedPhysicalRoute();
// Replaces (or with nullopt clears) the cached physical route. Takes tunRouteMu.
void SetCachedPhysicalRoute(std::optional<PhysicalRouteInfo> route);

}  // namespace tavrix
