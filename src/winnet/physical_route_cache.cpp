// The one cached physical route of the process, guarded by the TUN routing lock.
#include <mutex>
#include <optional>

#include "winnet/physical_route.h"

namespace tavrix {

std::mutex tunRouteMu;

namespace {
std::optional<PhysicalRouteInfo> cachedPhysicalRoute;  // tunRouteMu
}  // namespace

std::optional<PhysicalRouteInfo> GetCachedPhysicalRoute() {
  std::lock_guard lock(tunRouteMu);
  return GetCachedPhysicalRouteLocked();
}

void SetCachedPhysicalRoute(std::optional<PhysicalRouteInfo> route) {
  std::lock_guard lock(tunRouteMu);
  SetCachedPhysicalRouteLocked(std::move(route));
}

std::optional<PhysicalRouteInfo> GetCachedPhysicalRouteLocked() { return cachedPhysicalRoute; }

void SetCachedPhysicalRouteLocked(std::optional<PhysicalRouteInfo> route) { cachedPhysicalRoute = std::move(route); }

}  // namespace tavrix
