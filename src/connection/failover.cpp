// Failover and failback. A dropped connection moves to the next available server (the substitute)
// and remembers the user's own; with none left the device is isolated by the kill switch, or the
// routing is removed. While on a substitute, a monitor probes the user's server directly, outside
// the tunnel, and the connection returns to it after two successes in a row. A return that fails
// again soon raises a penalty that makes the monitor probe less often.
//
// Locking: every failover field is read and written under mu; mu is never held across a reload,
// a start, a probe or a notification.
#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "connection/connection_state.h"
#include "connection/connection_steps.h"
#include "health/direct_bypass_probe.h"
#include "health/probe_rules.h"
#include "manager/xray_manager.h"
#include "winnet/physical_route.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace {

constexpr const char* kTrayTitle = "Tavrix VPN";
// Direct successes in a row that prove the user's server reachable again.
constexpr int kFailbackSuccesses = 2;

// What a failover decided under mu, acted on after it is released.
struct FailoverMove {
  int to = -1;
  std::string toName;
  bool killSwitch = false;
  std::vector<std::string> serverIPs;
};

// What the failback monitor probes.
struct FailbackProbe {
  std::string address;  // "host:port"
  std::string sni;
  int interfaceIndex = 0;
  std::chrono::milliseconds interval{};
  std::function<bool(const CancelToken&, std::chrono::milliseconds)> wait;
};

void showTray(const XrayManager& m, const std::string& text) {
  if (m.connectionHooks.showTrayNotification) m.connectionHooks.showTrayNotification(kTrayTitle, text);
}


}  // namespace

void XrayManager::triggerSmartFailover(const std::string& reason) {
  (void)runTransition(Transition::Failover, [&] {
    failOverNow(reason);
    return ok();
  });
}

void XrayManager::failOverNow(const std::string& reason) {
  std::optional<FailoverMove> move;
  {
    std::lock_guard lock(mu);
    if (intentionalStop) return;
    if (!inFallbackMode) {
      if (const auto since = elapsedWithin(lastFailbackTime, healthClock(), failoverTimings.antiFlapWindow)) {
        ++failbackPenalty;
        logEvent("[Anti-Flap] Primary node failed %s after failback (penalty=%d)", formatElapsed(*since).c_str(),
                 failbackPenalty);
      }
    }
    const int next = nextAvailableServerLocked(*this, currentServerIndexLocked());
    if (next >= 0) {
      if (!inFallbackMode) originalServerIndex = static_cast<int>(std::clamp<std::int64_t>(settings.SelectedServer, -1, INT_MAX));
      inFallbackMode = true;
      fallbackServerIndex = next;
      ++connectGen;
      activeSni.clear();
      move = FailoverMove{next, serverNameLocked(*this, next, ""), settings.KillSwitch, getServerIPsLocked()};
    }
  }
  if (move) {
    logEvent("[Smart Failover] Primary server connection dropped (%s). Auto-switching to server '%s' (idx %d)...",
             reason.c_str(), move->toName.c_str(), move->to);
    showTray(*this, "Переключение на резервный сервер '" + move->toName + "'.");
    if (move->killSwitch) armKillSwitch(move->serverIPs);
    if (moveConnectionToCurrentServer()) {
      bool coreRuns = false;
      {
        std::lock_guard lock(mu);
        coreRuns = isRunning && cmd != nullptr;
      }
      if (coreRuns) startFailbackMonitor();
      return;
    }
    logEvent("[Smart Failover] HotReload to backup server failed, falling back to Kill Switch");
  }
  isolateAfterLostConnection(reason);
}

// A running core is reloaded for the current server. A core that already ended (the usual reason
// for a failover) cannot be reloaded: the connection is started afresh on the current server.
bool XrayManager::moveConnectionToCurrentServer() {
  bool coreRuns = false;
  int server = -1;
  {
    std::lock_guard lock(mu);
    coreRuns = isRunning && cmd != nullptr;
    server = currentServerIndexLocked();
  }
  if (coreRuns) return HotReloadRouting().has_value();
  return runTransition(Transition::Connect, [&] {
           return startConnection(server, StartPurpose::ReplaceLostConnection);
         }).has_value();
}

// No substitute is left, or moving to it failed: the session ends here. With the kill switch on
// the device stays isolated but for the servers; without it the routing is removed, so traffic
// flows directly again rather than into a dead proxy.
void XrayManager::isolateAfterLostConnection(const std::string& reason) {
  bool coreRuns = false;
  bool killSwitch = false;
  bool wasTun = false;
  std::vector<std::string> serverIPs;
  {
    std::lock_guard lock(mu);
    // The user's stop (or the exit) came meanwhile: the connection is theirs to end.
    if (intentionalStop || transitionSupersededLocked()) return;
    coreRuns = isRunning || cmd != nullptr;
    killSwitch = settings.KillSwitch;
    wasTun = lastEffectiveTun;
    serverIPs = getServerIPsLocked();
    if (failbackCancel) failbackCancel->cancel();
    failbackCancel.reset();
  }
  logEvent("%s", killSwitch ? "KillSwitch: connection dropped, internet isolated for safety"
                            : "KillSwitch inactive. Cleaning up routes...");
  // A core that still runs (the watchdog found every server dead) is stopped the ordinary way, so
  // that the session is booked and a later connect starts afresh: the page is told the connection
  // is gone and must not find it still running.
  if (coreRuns) stopInternal(/*keepKillSwitchArmed=*/true);
  {
    std::lock_guard lock(mu);
    sessionStart = {};
  }
  if (killSwitch) {
    tasks_.go("isolateAfterLostConnection", [this, serverIPs] {
      armKillSwitch(serverIPs);
      showTray(*this, "Внимание: Соединение с VPN разорвано! Аварийная защита (Kill Switch) активна.");
    });
  } else {
    if (wasTun) {
      TeardownTunRouting();
    } else {
      (void)ClearSystemProxy();
    }
    showTray(*this, "Соединение с VPN потеряно.");
  }
  Json state = disconnectedState("VPN соединение разорвано: " + reason);
  state["killSwitch"] = killSwitch;
  notifyConnectionStateChange(state);
}

void XrayManager::startFailbackMonitor() {
  CancelToken cancel = CancelToken::background();
  FailbackProbe probe;
  {
    std::lock_guard lock(mu);
    if (failbackCancel) failbackCancel->cancel();
    failbackCancel.reset();
    if (!inFallbackMode || !isServerIndexLocked(*this, originalServerIndex)) return;
    cancel = lifetime_.child();
    failbackCancel = cancel;
    const ServerProfile& original = servers[static_cast<std::size_t>(originalServerIndex)];
    const ProbeTarget target = failbackProbeTarget(original);
    probe.address = target.host + ":" + std::to_string(target.port);
    probe.sni = failbackCamouflageName(original);
    probe.interval = failbackInterval(failoverTimings.failbackInterval, failbackPenalty);
    probe.wait = failoverTimings.failbackWait;
  }
  const std::optional<PhysicalRouteInfo> route = GetCachedPhysicalRoute();
  probe.interfaceIndex = route ? route->InterfaceIndex : 0;
  tasks_.go("failbackMonitor", [this, cancel, probe] {
    int successes = 0;
    while (probe.wait(cancel, probe.interval)) {
      const Result<void> reached =
          ProbeDirectServerBypassTUN(cancel, probe.address, probe.sni, probe.interfaceIndex);
      if (cancel.cancelled()) return;
      if (!reached) {
        logEvent("[Failback Probe] Primary node %s still restricted: %s", probe.address.c_str(),
                 reached.error().message.c_str());
        successes = 0;
        continue;
      }
      ++successes;
      logEvent("[Failback Probe] Successful probe to %s (%d/%d)", probe.address.c_str(), successes, kFailbackSuccesses);
      if (successes >= kFailbackSuccesses) {
        executeSmartFailback();
        return;
      }
    }
  });
}

void XrayManager::executeSmartFailback() {
  (void)runTransition(Transition::Failback, [this] {
    failBackNow();
    return ok();
  });
}

void XrayManager::failBackNow() {
  int original = -1;
  std::string name;
  bool killSwitch = false;
  std::vector<std::string> serverIPs;
  {
    std::lock_guard lock(mu);
    if (intentionalStop || !inFallbackMode || !isServerIndexLocked(*this, originalServerIndex)) return;
    original = originalServerIndex;
    name = serverNameLocked(*this, original, "");
    inFallbackMode = false;
    fallbackServerIndex = -1;
    originalServerIndex = -1;
    lastFailbackTime = healthClock();
    ++connectGen;
    activeSni.clear();
    if (failbackCancel) failbackCancel->cancel();
    failbackCancel.reset();
    killSwitch = settings.KillSwitch;
    serverIPs = getServerIPsLocked();
  }
  logEvent("[Smart Failback] Restrictions lifted! Returning to primary server '%s'...", name.c_str());
  showTray(*this, "Ограничения связи сняты. Соединение возвращено на '" + name + "'.");
  if (killSwitch) armKillSwitch(serverIPs);
  if (const Result<void> reloaded = HotReloadRouting(); !reloaded) {
    logEvent("[Smart Failback] HotReload error: %s, triggering full reconnect", reloaded.error().message.c_str());
    // A start while the substitute still runs would change nothing: the reconnect is a stop (the
    // kill switch kept armed) and a start of the user's server.
    stopConnection(/*keepKillSwitchArmed=*/true);
    (void)startConnection(original, StartPurpose::ReplaceLostConnection);
  }
}

}  // namespace tavrix
