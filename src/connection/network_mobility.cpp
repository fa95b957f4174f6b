// The network mobility watch of a TUN connection. The routes that keep the tunnel's own traffic on
// the physical interface point at one gateway; when the device moves to another network (another
// adapter, gateway or address) they are re-anchored and the core is reloaded.
//
// Locking: mu only to check that the watch still applies and to read or write the interface the
// connection left through; route discovery, TUN preparation and the reload run without it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/task.h"
#include "manager/xray_manager.h"
#include "winnet/dns_leak.h"
#include "winnet/physical_route.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace {

// The interface the connection was anchored on, as the manager remembers it.
struct AnchoredInterface {
  std::string name;
  std::string ipv4;
};

// Whether the device left the network the connection was anchored on.
bool networkMoved(const PhysicalDefaultRoute& now, const PhysicalRouteInfo& cached, const AnchoredInterface& anchored) {
  return now.route.GatewayIP != cached.GatewayIP || now.route.InterfaceIndex != cached.InterfaceIndex ||
         now.route.InterfaceName != anchored.name || (!anchored.ipv4.empty() && anchored.ipv4 != now.localIPv4);
}

// The watch of one connection generation.
class MobilityWatch {
 public:
  MobilityWatch(XrayManager& m, std::uint64_t generation) : m_(m), generation_(generation) {}

  // One look at the network; false when the watch is over.
  bool tick();

 private:
  bool appliesLocked() const;
  // The interface the connection is anchored on, or nullopt when the watch is over.
  std::optional<AnchoredInterface> anchoredInterface();
  bool mayAdaptAt(std::chrono::steady_clock::time_point now) const;
  // Records the move and returns the server addresses to re-anchor; nullopt when the watch is over.
  std::optional<std::vector<std::string>> takeMoveLocked(const AnchoredInterface& old, const PhysicalRouteInfo& cached,
                                                         const PhysicalDefaultRoute& now);
  bool reanchor(const std::vector<std::string>& serverAddresses, const PhysicalDefaultRoute& now);

  XrayManager& m_;
  const std::uint64_t generation_;
  std::optional<std::chrono::steady_clock::time_point> lastFailedAdaptation_;
};

bool MobilityWatch::appliesLocked() const {
  // The watch is for TUN mode only; a system-proxy connection has no routes to re-anchor.
  return m_.isRunning && m_.connectGen == generation_ && !m_.isSuspended.load() && m_.lastEffectiveTun;
}

std::optional<AnchoredInterface> MobilityWatch::anchoredInterface() {
  std::lock_guard lock(m_.mu);
  if (!appliesLocked()) return std::nullopt;
  return AnchoredInterface{m_.lastPhysIfaceName, m_.lastPhysIPv4};
}

bool MobilityWatch::mayAdaptAt(std::chrono::steady_clock::time_point now) const {
  return !lastFailedAdaptation_ || now - *lastFailedAdaptation_ >= m_.lifecycleTimings.mobilityRetry;
}

std::optional<std::vector<std::string>> MobilityWatch::takeMoveLocked(const AnchoredInterface& old,
                                                                       const PhysicalRouteInfo& cached,
                                                                       const PhysicalDefaultRoute& now) {
  if (!appliesLocked()) return std::nullopt;
  m_.logEvent("[MobilityGuard] Network interface roaming detected: %s (IP: %s, gw: %s) -> %s (IP: %s, gw: %s)",
              old.name.c_str(), old.ipv4.c_str(), cached.GatewayIP.c_str(), now.route.InterfaceName.c_str(),
              now.localIPv4.c_str(), now.route.GatewayIP.c_str());
  m_.lastPhysIfaceName = now.route.InterfaceName;
  m_.lastPhysIPv4 = now.localIPv4;
  return m_.collectServerAddressesAndDomains().addresses;
}

// Re-anchors the routes on the new network and reloads the core; false when the reload failed.
bool MobilityWatch::reanchor(const std::vector<std::string>& serverAddresses, const PhysicalDefaultRoute& now) {
  PrepareTunEnvironment(serverAddresses, now.route);
  const Result<void> reloaded = m_.HotReloadRouting();
  goTask("FlushSystemDNS", FlushSystemDNS);
  if (reloaded) {
    m_.logEvent("[MobilityGuard] Roaming adaptation complete; routes and DNS re-anchored");
    return true;
  }
  m_.logEvent("[MobilityGuard] WARNING: HotReloadRouting failed during roaming: %s. Continuing mobility watch...",
              reloaded.error().message.c_str());
  lastFailedAdaptation_ = m_.mobilityClock();
  return false;
}

bool MobilityWatch::tick() {
  const auto lookedAt = m_.mobilityClock();
  const std::optional<AnchoredInterface> anchored = anchoredInterface();
  if (!anchored) return false;
  const Result<PhysicalDefaultRoute> now = GetPhysicalDefaultRoute();
  if (!now || now->route.GatewayIP.empty() || now->localIPv4.empty()) return true;

  const std::optional<PhysicalRouteInfo> cached = GetCachedPhysicalRoute();
  if (cached && cached->InterfaceIndex > 0 && EnsureStrongHostModelEnforced(cached->InterfaceIndex)) {
    m_.logEvent("[StrongHostGuard] Re-enforced Strong Host Model on interface %d (%s) — WeakHostSend was reset by "
                "OS/NDIS/Sleep",
                cached->InterfaceIndex, anchored->name.c_str());
  }
  if (!cached || anchored->name.empty() || anchored->name == "auto") return true;
  // After a failed adaptation the routes already follow the new network (the cached route says so),
  // but the core still has to be reloaded: the retry is due even though nothing looks moved.
  const bool retryDue = lastFailedAdaptation_.has_value();
  if ((!retryDue && !networkMoved(*now, *cached, *anchored)) || !mayAdaptAt(lookedAt)) return true;

  std::optional<std::vector<std::string>> serverAddresses;
  {
    std::lock_guard lock(m_.mu);
    serverAddresses = takeMoveLocked(*anchored, *cached, *now);
  }
  if (!serverAddresses) return false;
  // A successful reload started the watch of its own generation.
  return !reanchor(*serverAddresses, *now);
}

}  // namespace

void XrayManager::watchNetworkMobility(std::uint64_t generation) {
  // The task's guard logs an escaping fault as "FATAL PANIC in watchNetworkMobility: ..." and ends it.
  tasks_.go("watchNetworkMobility", [this, generation] {
    MobilityWatch watch(*this, generation);
    const CancelToken connection = generationToken(generation);  // a stop wakes the watch
    if (!connection.sleepFor(lifecycleTimings.mobilityFirstCheck)) return;
    while (watch.tick()) {
      if (!connection.sleepFor(lifecycleTimings.mobilityCheck)) return;
    }
  });
}

}  // namespace tavrix
