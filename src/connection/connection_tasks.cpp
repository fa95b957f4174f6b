// The tasks a start or a hot reload leaves running beside its core: the configuration wipe, the
// live-IP refresh, the stability timer and the exit watcher. Each one belongs to one core and one
// generation and ends quietly once the connection has moved on.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/text.h"
#include "connection/connection_state.h"
#include "connection/connection_steps.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace {

// How often the exit watcher looks up from its wait to see whether the manager is closing.
constexpr std::chrono::milliseconds kExitWatchSlice{250};

// How the watchers speak of a core, by the way it came up.
struct CoreOriginTexts {
  const char* confirmedStable;  // the stability line
  const char* earlyFailure;     // an end before the core was confirmed
  const char* trayText;
  const char* pageError;
};

CoreOriginTexts textsFor(CoreOrigin origin) {
  if (origin == CoreOrigin::HotReload) {
    return {"HotReloadRouting: tunnel confirmed stable", "ERROR: Xray hot-reloaded core failed. Cleaning up routes...",
            kReloadFailureBalloon, kReloadFailureText};
  }
  return {"VPN tunnel established and verified stable",
          "ERROR: Xray core failed during initial startup phase. Cleaning up routes...", kStartupFailureBalloon,
          kStartupFailureText};
}

}  // namespace

std::string describeCoreExit(const std::shared_ptr<CoreProcess>& core) {
  const auto code = core->exitCode();
  return code ? strf("exit status %d", *code) : std::string("exit status unknown");
}

void XrayManager::scheduleCoreConfigWipe(std::uint64_t generation) {
  const std::filesystem::path dir = appDir;
  tasks_.go("wipeCoreConfig", [this, generation, dir] {
    if (!generationToken(generation).sleepFor(lifecycleTimings.configWipe)) return;
    // Under mu, so that a newer start cannot write its document between the check and the wipe.
    std::lock_guard lock(mu);
    if (connectGen == generation) wipeCoreConfigFile(dir);
  });
}

void XrayManager::announceNewCore(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation) {
  const std::filesystem::path dir = appDir;
  scheduleCoreConfigWipe(generation);
  {
    std::unique_lock lock(ipMu);
    cachedLiveIP = Json::object();
  }
  tasks_.go("refreshLiveIPAsync", [this, core, generation] {
    if (!generationToken(generation).sleepFor(lifecycleTimings.liveIpDelay)) return;
    {
      std::lock_guard lock(mu);
      if (cmd != core || connectGen != generation) return;
    }
    refreshLiveIPAsync();
  });
  logEvent("Xray core started successfully with PID: %u", core->pid());
  if (auto written = writeCorePidFile(dir, core->pid()); !written) logEvent("WARN: %s", written.error().message.c_str());
}

void XrayManager::watchStability(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation, bool liftWanBlock,
                                 CoreOrigin origin) {
  const auto after = origin == CoreOrigin::HotReload ? lifecycleTimings.reloadStable : lifecycleTimings.stable;
  tasks_.go("stabilityTimer", [this, core, generation, liftWanBlock, after, origin] {
    if (!generationToken(generation).sleepFor(after)) return;
    {
      std::lock_guard lock(mu);
      if (cmd != core || connectGen != generation) return;
      hasConnectedSuccessfully = true;
      logEvent("%s", textsFor(origin).confirmedStable);
    }
    if (liftWanBlock) {
      tasks_.go("DisableEmergencyWanBlockOnly", [this, core, generation] { liftWanBlockIfCurrent(generation, core); });
    }
  });
}

void XrayManager::scheduleStartTunAdapterPriority(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation,
                                                  bool liftWanBlock) {
  tasks_.go("ApplyTunAdapterPriority", [this, core, generation, liftWanBlock] {
    if (!generationToken(generation).sleepFor(lifecycleTimings.tunAdapterDelay)) return;
    {
      std::lock_guard lock(mu);
      if (cmd != core || connectGen != generation) return;
    }
    ApplyTunAdapterPriority();
    if (liftWanBlock) liftWanBlockIfCurrent(generation, core);
  });
}

void XrayManager::watchCoreExit(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation, CoreOrigin origin) {
  tasks_.go("watchCoreExit", [this, core, generation, origin] {
    while (!core->waitForExit(kExitWatchSlice)) {
      if (lifetime_.cancelled()) return;
    }
    (void)runTransition(Transition::CoreExit, [&] {
      handleCoreExit(core, generation, origin);
      return ok();
    });
  });
}

void XrayManager::handleCoreExit(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation,
                                 CoreOrigin origin) {
  const std::string exit = describeCoreExit(core);
  // From the moment the connection is marked ended until the kill switch is armed again, no task
  // of it may lift the WAN block.
  std::unique_lock block(wanBlockMu);
  bool wasStable = false;
  bool killSwitch = false;
  bool wasTun = false;
  std::vector<std::string> serverIPs;
  {
    std::lock_guard lock(mu);
    if (cmd != core || connectGen != generation || intentionalStop) return;  // the client ended it
    isRunning = false;
    cmd.reset();
    // The session ends with its core: what it carried (its last reading) goes into the month.
    bookSessionTrafficLocked(trafficSources.now());
    wasStable = hasConnectedSuccessfully;
    hasConnectedSuccessfully = false;
    killSwitch = settings.KillSwitch;
    serverIPs = getServerIPsLocked();
    wasTun = lastEffectiveTun;
    logEvent("Xray core process exited unexpectedly (code/err: %s)", exit.c_str());
  }
  if (killSwitch && connectionHooks.enableKillSwitchIsolation) connectionHooks.enableKillSwitchIsolation(serverIPs);
  block.unlock();
  if (wasStable) {
    if (connectionHooks.triggerSmartFailover) connectionHooks.triggerSmartFailover("process exit (" + exit + ")");
    return;
  }
  reportEarlyCoreExit(origin, wasTun);
}

void XrayManager::reportEarlyCoreExit(CoreOrigin origin, bool wasTun) {
  const CoreOriginTexts texts = textsFor(origin);
  logEvent("%s", texts.earlyFailure);
  if (wasTun) {
    TeardownTunRouting();
  } else {
    (void)ClearSystemProxy();
  }
  if (connectionHooks.showTrayNotification) connectionHooks.showTrayNotification("Tavrix VPN", texts.trayText);
  notifyConnectionStateChange(disconnectedState(texts.pageError));
}

void XrayManager::clearFailoverStateLocked() {
  inFallbackMode = false;
  fallbackServerIndex = -1;
  originalServerIndex = -1;
  if (failbackCancel) failbackCancel->cancel();
  failbackCancel.reset();
}

}  // namespace tavrix
