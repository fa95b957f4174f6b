// Sleep and wake. A suspend stops the running core and takes the system proxy and TUN capture
// routes away, remembering the connection; a resume re-enforces the strong host model and, after
// a settling time, starts the remembered connection again or, when the connection kept running
// (the suspend notice was missed), re-anchors the TUN environment and reloads the routing. Resume
// notices often come in pairs (a power broadcast and the clock-jump watchdog): each resume starts
// a new recovery generation and only the newest one acts.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "connection/connection_state.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "platform/process.h"
#include "winnet/physical_route.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace {

void enforceStrongHostModelOnCachedRoute() {
  if (auto cached = GetCachedPhysicalRoute(); cached && cached->InterfaceIndex > 0) {
    EnsureStrongHostModelEnforced(cached->InterfaceIndex);
  }
}

// Waits for a physical interface with a gateway; nullopt when none came up within the attempts
// or a newer resume took over.
std::optional<PhysicalRouteInfo> awaitPhysicalRouteAfterResume(XrayManager& m, const CancelToken& lifetime,
                                                              std::uint64_t generation) {
  for (int attempt = 0; attempt < m.resumeTimings.routeAttempts; ++attempt) {
    if (m.resumeGen.load() != generation) return std::nullopt;
    if (auto route = DetectPhysicalInterface(); route && !route->GatewayIP.empty()) return *route;
    if (!lifetime.sleepFor(m.resumeTimings.routeRetry)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void XrayManager::OnSystemSuspend() {
  isSuspended.store(true);
  (void)runTransition(Transition::Suspend, [this] {
    suspendNow();
    return ok();
  });
}

void XrayManager::suspendNow() {
  std::shared_ptr<CoreProcess> core;
  bool wasTun = false;
  bool running = false;
  bool killSwitch = false;
  std::vector<std::string> serverIPs;
  {
    std::lock_guard lock(mu);
    running = isRunning;
    killSwitch = settings.KillSwitch;
    if (!running) {
      wasRunningBeforeSuspend.store(false);
    } else {
      suspendServerIndex.store(currentServerIndexLocked());
      wasRunningBeforeSuspend.store(true);
      intentionalStop = true;
      isRunning = false;
      core = std::move(cmd);
      cmd.reset();
      wasTun = lastEffectiveTun;
      if (killSwitch) serverIPs = getServerIPsLocked();
    }
  }
  if (!running) {
    // Nothing runs, but a start this suspend superseded (a failover after the core died, say) may
    // have left the page's last word at "connected": the suspend says how things stand.
    publishConnectionState();
    return;
  }
  logf("[POWER] System suspend: stopping the core (server idx %d) until the resume.", suspendServerIndex.load());
  // The WAN block goes up before the core and its adapter go: while the machine sleeps and until
  // the resume's start stands, nothing leaves outside the tunnel.
  if (killSwitch) armKillSwitch(serverIPs);
  if (core) {
    // The session's last figures, before the core that holds them goes.
    takeLastTrafficReading();
    gracefulStopXrayProcess(core, lifecycleTimings.coreStop);
    // The session ends here; the resume starts a new one, which would otherwise begin by
    // dropping these figures.
    std::lock_guard lock(mu);
    bookSessionTrafficLocked(trafficSources.now());
  }
  (void)ClearSystemProxy();
  if (wasTun) RemoveTunCaptureRoutes();
  publishConnectionState();  // no connection while the machine sleeps; the resume brings it back
}

void XrayManager::TriggerResumeRecovery(const std::string& reason) {
  isSuspended.store(false);
  logf("[POWER] System Resume detected (reason: %s). Re-enforcing Strong Host Model and verifying routes...",
       reason.c_str());
  enforceStrongHostModelOnCachedRoute();
  bool reconnect = false;
  if (!IsRunning()) {
    reconnect = wasRunningBeforeSuspend.exchange(false);
    if (!reconnect) return;
  }
  const std::uint64_t generation = ++resumeGen;
  tasks_.go("ResumeRecovery", [this, generation, reconnect] { runResumeRecovery(generation, reconnect); });
}

void XrayManager::runResumeRecovery(std::uint64_t generation, bool reconnect) {
  if (!lifetime_.sleepFor(resumeTimings.settle)) return;
  if (resumeGen.load() != generation || (!reconnect && !IsRunning())) return;
  enforceStrongHostModelOnCachedRoute();
  const std::optional<PhysicalRouteInfo> route = awaitPhysicalRouteAfterResume(*this, lifetime_, generation);
  if (resumeGen.load() != generation) return;
  (void)runTransition(Transition::ResumeRecovery, [&] {
    recoverAfterResume(generation, reconnect, route);
    return ok();
  });
}

void XrayManager::recoverAfterResume(std::uint64_t generation, bool reconnect,
                                     const std::optional<PhysicalRouteInfo>& route) {
  if (resumeGen.load() != generation) return;

  if (reconnect && !IsRunning()) {
    const int server = suspendServerIndex.load();
    if (const Result<void> started = Start(server); started) {
      notifyConnectionStateChange(connectedState());
    } else {
      notifyConnectionStateChange(disconnectedState(started.error().message));
    }
    logf("[POWER] Resume recovery restarted suspended tunnel (server idx %d).", server);
    return;
  }
  if (!IsRunning()) return;
  bool tunActive = false;
  std::vector<std::string> serverAddresses;
  const bool elevated = platform::isUserAnAdmin();
  const std::string routeIPv4 = route ? GetPhysicalInterfaceIPv4(route->InterfaceName) : std::string();
  {
    std::lock_guard lock(mu);
    tunActive = settings.TunMode && elevated;
    if (route) {
      lastPhysIfaceName = route->InterfaceName;
      lastPhysIPv4 = routeIPv4;
    }
    serverAddresses = collectServerAddressesAndDomains().addresses;
  }
  if (tunActive && route) {
    EnsureStrongHostModelEnforced(route->InterfaceIndex);
    PrepareTunEnvironment(serverAddresses, route);
  }
  if (auto reloaded = HotReloadRouting(); !reloaded) {
    logf("[POWER] Resume recovery: routing reload failed: %s", reloaded.error().message.c_str());
  }
  logLine("[POWER] Resume recovery completed; Strong Host Model confirmed.");
}

void XrayManager::FastKillXrayProcessOnly() {
  std::shared_ptr<CoreProcess> core;
  {
    std::lock_guard lock(mu);
    core = cmd;
  }
  if (core) gracefulStopXrayProcess(core, lifecycleTimings.coreStop);
}

}  // namespace tavrix
