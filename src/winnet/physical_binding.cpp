// Connections of the client's own that must never enter the tunnel (subscription, core files,
// update checks, probes) are tied to the physical interface before they connect.
#include "winnet/physical_route.h"

#include "common/netaddr.h"
#include "platform/socket.h"

namespace tavrix {

PhysicalBinding physicalInterfaceBinding() {
  std::optional<PhysicalRouteInfo> route = GetCachedPhysicalRoute();
  if (!route || route->InterfaceIndex < 1) {
    Result<PhysicalRouteInfo> detected = DetectPhysicalInterface();
    if (!detected) return {};
    SetCachedPhysicalRoute(*detected);
    route = *detected;
  }
  PhysicalBinding binding{.interfaceIndex = route->InterfaceIndex};
  // The address of this route's interface by its name: the cache may be cleared meanwhile (a TUN
  // teardown), and an index without its address would be a half binding.
  std::string local = GetPhysicalInterfaceIPv4(route->InterfaceName);
  if (const auto address = parseIp(local); address && address->isV4()) binding.localIPv4 = std::move(local);
  return binding;
}

bool bindSocketToPhysicalInterface(platform::SocketHandle socket, int family) {
  const PhysicalBinding binding = physicalInterfaceBinding();
  // Without a known physical interface the connection goes out unbound rather than not at all.
  if (binding.interfaceIndex < 1) return true;
  return platform::bindSocketToInterface(socket, family, binding.interfaceIndex, binding.localIPv4);
}

}  // namespace tavrix
