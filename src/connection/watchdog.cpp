// The connection watchdog: one task per connection generation that checks, tick by tick, that
// the tunnel really carries traffic, and moves the connection to the next available server when
// it has been dead for six ticks in a row while the device itself is online.
//
// Locking: mu only to check that the generation is still the connection's and to read or write
// the server list and the failover state; traffic readings, probes, the reload and notifications
// run without it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "connection/connection_state.h"
#include "connection/connection_steps.h"
#include "health/tunnel_probe.h"
#include "manager/xray_manager.h"
#include "platform/process.h"

namespace tavrix {

namespace {

// More downlink bytes than this between two ticks is real traffic: no probe is needed then.
constexpr std::uint64_t kActiveTrafficBytes = 48 * 1024;
// Dead ticks in a row before the watchdog acts.
constexpr int kDeadTicksToAct = 6;

// A move to another server the watchdog decided on.
struct AutomaticSwitch {
  int to = -1;
  std::string fromName;
  std::string toName;
};

// What is left of a tick after a look that took `spent`; nothing when the look took it all.
std::chrono::milliseconds restOfTick(std::chrono::milliseconds tick, std::chrono::steady_clock::duration spent) {
  const auto rest = tick - std::chrono::duration_cast<std::chrono::milliseconds>(spent);
  return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
}

// What a watchdog does after a tick.
enum class WatchStep { Continue, End };

class ConnectionWatchdog {
 public:
  ConnectionWatchdog(XrayManager& m, std::uint64_t generation) : m_(m), generation_(generation) {}

  // The watchdog's reference reading, taken once its start delay has passed.
  void takeReference() { reference_ = m_.trafficSources.readCore().down; }
  // One tick; End once the connection is over or the watchdog handed it on.
  WatchStep tick(const CancelToken& lifetime);
  // Set when the tick that ended the watchdog moved the connection to another server.
  const std::optional<AutomaticSwitch>& automaticSwitch() const { return switch_; }

 private:
  bool isCurrentLocked() const { return m_.isRunning && m_.connectGen == generation_; }
  bool isCurrent() {
    std::lock_guard lock(m_.mu);
    return isCurrentLocked();
  }
  bool sawRealTraffic();
  void markTunnel(bool lost);
  WatchStep actOnDeadTunnel();
  WatchStep switchServerLocked(WallTime now);

  XrayManager& m_;
  const std::uint64_t generation_;
  std::uint64_t reference_ = 0;
  int deadTicks_ = 0;
  std::optional<AutomaticSwitch> switch_;
  bool exhausted_ = false;
};

WatchStep ConnectionWatchdog::tick(const CancelToken& lifetime) {
  if (!isCurrent()) return WatchStep::End;
  if (sawRealTraffic()) return WatchStep::Continue;
  if (probeTunnel(m_.tunnelChecks, lifetime)) {
    deadTicks_ = 0;
    markTunnel(/*lost=*/false);
    return WatchStep::Continue;
  }
  if (lifetime.cancelled()) return WatchStep::End;
  ++deadTicks_;
  m_.logEvent("Watchdog: dual tunnel probe failed (%d/%d)", deadTicks_, kDeadTicksToAct);
  markTunnel(/*lost=*/true);
  if (deadTicks_ < kDeadTicksToAct) return WatchStep::Continue;
  const WatchStep step = actOnDeadTunnel();
  if (exhausted_) m_.triggerSmartFailover("L7 Watchdog exhaustion");
  return step;
}

// The downlink total against the reference: a rise of 48 KiB or more since the last tick is real
// traffic. A reading of 0 (no answer from the core) keeps the reference.
bool ConnectionWatchdog::sawRealTraffic() {
  const std::uint64_t down = m_.trafficSources.readCore().down;
  if (down > 0 && reference_ > 0 && down >= reference_ && down - reference_ >= kActiveTrafficBytes) {
    if (deadTicks_ > 0) {
      m_.logEvent("Watchdog: active traffic detected (delta=%llu B), resetting failure counter",
                  static_cast<unsigned long long>(down - reference_));
    }
    deadTicks_ = 0;
    reference_ = down;
    markTunnel(/*lost=*/false);
    return true;
  }
  if (down > 0) reference_ = down;
  return false;
}

// The page hears at once when the tunnel goes dead and when it carries again; the failover
// counting goes on regardless.
void ConnectionWatchdog::markTunnel(bool lost) {
  {
    std::lock_guard lock(m_.mu);
    if (!isCurrentLocked() || m_.tunnelLost == lost) return;
    m_.tunnelLost = lost;
  }
  m_.publishConnectionState();
}

WatchStep ConnectionWatchdog::actOnDeadTunnel() {
  if (!m_.isDeviceInternetAlive()) {
    m_.logEvent("Watchdog: device has no physical network/internet; suppressing auto-failover.");
    deadTicks_ = 0;
    return WatchStep::Continue;
  }
  const WallTime now = m_.healthClock();
  std::lock_guard lock(m_.mu);
  if (!isCurrentLocked()) return WatchStep::End;
  if (const auto since = elapsedWithin(m_.lastFailoverTime, now, m_.failoverTimings.antiFlapWindow)) {
    // The counter stays: the next failed probe asks again.
    m_.logEvent("Watchdog: anti-flap active (%s since last failover), suppressing rapid failover",
                formatElapsed(*since).c_str());
    return WatchStep::Continue;
  }
  return switchServerLocked(now);
}

// The server in use is marked down and the connection moves to the next available one. With one
// server there is nowhere to go: the watchdog keeps watching. With none available, failover
// decides (after mu is released).
WatchStep ConnectionWatchdog::switchServerLocked(WallTime now) {
  const int current = m_.currentServerIndexLocked();
  if (isServerIndexLocked(m_, current)) {
    ServerProfile& server = m_.servers[static_cast<std::size_t>(current)];
    server.Available = false;
    server.PingMs = -1;
  }
  if (m_.servers.size() <= 1) {
    deadTicks_ = 0;
    return WatchStep::Continue;
  }
  const int next = nextAvailableServerLocked(m_, current);
  m_.lastFailoverTime = now;
  if (next < 0) {
    m_.logEvent("Watchdog: all nodes unavailable on L7/L4; escalating via smart failover...");
    exhausted_ = true;
    return WatchStep::End;
  }
  if (m_.originalServerIndex < 0) m_.originalServerIndex = current;
  m_.fallbackServerIndex = next;
  m_.inFallbackMode = true;
  switch_ = AutomaticSwitch{next, serverNameLocked(m_, current, "текущий"), serverNameLocked(m_, next, "")};
  return WatchStep::End;
}

}  // namespace

// A switch whose reload failed before it touched the core (the document could not be written)
// leaves the connection as it was: it is watched on, by a new watchdog of the same generation.
void XrayManager::keepWatchingAfterFailedSwitch(std::uint64_t generation) {
  {
    std::lock_guard lock(mu);
    if (!isRunning || cmd == nullptr || connectGen != generation) return;
  }
  logEvent("Watchdog: the switch failed; watching the current connection on");
  activeConnectionWatchdog(generation);
}

void XrayManager::activeConnectionWatchdog(std::uint64_t generation) {
  tasks_.go("activeConnectionWatchdog", [this, generation] {
    try {
      // Every wait ends with the connection: a stop wakes the watchdog instead of leaving it asleep.
      const CancelToken connection = generationToken(generation);
      if (failoverTimings.watchdogStartGate && !failoverTimings.watchdogStartGate(connection)) return;
      if (!connection.sleepFor(failoverTimings.watchdogDelay)) return;
      ConnectionWatchdog watchdog(*this, generation);
      watchdog.takeReference();
      const auto wait = [this, &connection](std::chrono::milliseconds span) {
        return failoverTimings.watchdogWait ? failoverTimings.watchdogWait(connection, span) : connection.sleepFor(span);
      };
      // Ticks keep their period: after a look (a probe may take most of a tick) only the rest of
      // the tick is waited.
      std::chrono::milliseconds nextWait = failoverTimings.watchdogTick;
      while (wait(nextWait)) {
        const auto lookedAt = std::chrono::steady_clock::now();
        if (watchdog.tick(connection) == WatchStep::End) break;
        nextWait = restOfTick(failoverTimings.watchdogTick, std::chrono::steady_clock::now() - lookedAt);
      }
      const std::optional<AutomaticSwitch>& moved = watchdog.automaticSwitch();
      if (!moved) return;
      (void)runTransition(Transition::Failover, [&] {
        {
          // A stop or another change came after the watchdog decided: the switch is no longer its to make.
          std::lock_guard lock(mu);
          if (!isRunning || connectGen != generation || transitionSupersededLocked()) return ok();
        }
        logEvent("Watchdog: Auto-Select Failover: Server '%s' unreachable. Switching to '%s' (idx %d)...",
                 moved->fromName.c_str(), moved->toName.c_str(), moved->to);
        // The reload starts the new connection generation's own watchdog.
        const bool reloaded = HotReloadRouting().has_value();
        if (reloaded) {
          tasks_.go("startFailbackMonitor", [this] { startFailbackMonitor(); });
          tasks_.go("updatePingsAsync", [this] { updatePingsAsync(); });
        } else {
          keepWatchingAfterFailedSwitch(generation);
        }
        tasks_.go("announceAutomaticSwitch", [this, to = moved->to, toName = moved->toName, reloaded] {
          if (connectionHooks.showTrayNotification) {
            connectionHooks.showTrayNotification("Tavrix VPN — Автовыбор", "Сервер не отвечает. Выполнен переход на " + toName);
          }
          notifyServerSwitched(
              Json{{"status", "connected"}, {"success", reloaded}, {"switched", true}, {"server", to}, {"auto", true}});
        });
        return ok();
      });
    } catch (const std::exception& e) {
      const std::string line =
          strf("FATAL PANIC in activeConnectionWatchdog: %s\n%s", e.what(), platform::currentStackTrace().c_str());
      logEvent("%s", line.c_str());
      logLine(line);
    }
  });
}

}  // namespace tavrix
