#pragma once
// What the connection lifecycle needs from subsystems that sit above the manager or are not
// part of this build yet, as hooks the assembled program installs, and the lifecycle's waits,
// which tests shorten.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavrix {

struct ConnectionHooks {
  // Kill switch: block everything but the servers, lift that block, and lift only the WAN block
  // once the tunnel carries traffic. Empty hooks do nothing.
  std::function<void(const std::vector<std::string>& serverIPs)> enableKillSwitchIsolation;
  std::function<void()> disableKillSwitchIsolation;
  std::function<void()> disableEmergencyWanBlockOnly;
  // A confirmed connection's core ended on its own: move to another server.
  std::function<void(const std::string& reason)> triggerSmartFailover;
  // A balloon of the tray icon.
  std::function<void(const std::string& title, const std::string& text)> showTrayNotification;
  // The connection's hot reload (XrayManager::HotReloadRouting), for the folders below the
  // connection that change what goes into the core's document (settings, geodata). Empty: the
  // running core is left as it is.
  std::function<Result<void>()> hotReloadRouting;
};

// The waits of a connection's start and stop; the defaults are the product's.
struct LifecycleTimings {
  // After the core is published, before traffic is pointed at it (a stop here rolls back).
  std::chrono::milliseconds settle{120};
  // A core that stays up this long counts as a confirmed connection.
  std::chrono::milliseconds stable{3000};
  // The configuration file is wiped this long after a start (the core has read it).
  std::chrono::milliseconds configWipe{600};
  // The public address is measured again this long after a start.
  std::chrono::milliseconds liveIpDelay{250};
  // The TUN adapter's priority is applied this long after a start.
  std::chrono::milliseconds tunAdapterDelay{300};
  // Graceful stop of a previous core during a start or a hot reload, and the pause after it.
  std::chrono::milliseconds replacedCoreStop{400};
  std::chrono::milliseconds afterReplacedCoreStop{100};
  std::chrono::milliseconds afterReloadedCoreStop{150};
  // A hot-reloaded core that stays up this long counts as confirmed.
  std::chrono::milliseconds reloadStable{1500};
  // The network mobility watch of a TUN connection: its first look, then one look per tick; a
  // failed re-anchoring is tried again no sooner than mobilityRetry later.
  std::chrono::milliseconds mobilityFirstCheck{6000};
  std::chrono::milliseconds mobilityCheck{3000};
  std::chrono::milliseconds mobilityRetry{5000};
  // Graceful stop of the core when the connection stops.
  std::chrono::milliseconds coreStop{300};
  // Between the stop and the start of a restart.
  std::chrono::milliseconds restartPause{100};
};

}  // namespace tavrix
