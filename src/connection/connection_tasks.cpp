// The tasks a start leaves running beside its core: the configuration wipe, the live-IP refresh,
// the stability timer and the exit watcher. Each one belongs to one core and one generation and
// ends quietly once the connection has moved on.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/text.h"
#include "connection/connection_state.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "winnet/system_proxy.h"

namespace tavrix {

namespace {

// How often the exit watcher looks up from its wait to see whether the manager is closing.
constexpr std::chrono::milliseconds kExitWatchSlice{250};

// "exit status 3": how the core's end is named in the log and in a failover reason.
std::string describeCoreExit(const std::shared_ptr<CoreProcess>& core) {
  const auto code = core->exitCode();
  return code ? strf("exit status %d", *code) : std::string("exit status unknown");
}

}  // namespace

void XrayManager::announceNewCore(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation) {
  const std::filesystem::path dir = appDir;
  tasks_.go("wipeCoreConfig", [this, generation, dir] {
    if (!lifetime_.sleepFor(lifecycleTimings.configWipe)) return;
    // Under mu, so that a newer start cannot write its document between the check and the wipe.
    std::lock_guard lock(mu);
    if (connectGen == generation) wipeCoreConfigFile(dir);
  });
  {
    std::unique_lock lock(ipMu);
    cachedLiveIP = Json::object();
  }
  tasks_.go("refreshLiveIPAsync", [this, core, generation] {
    if (!lifetime_.sleepFor(lifecycleTimings.liveIpDelay)) return;
    {
      std::lock_guard lock(mu);
      if (cmd != core || connectGen != generation) return;
    }
    refreshLiveIPAsync();
  });
  logEvent("Xray core started successfully with PID: %u", core->pid());
  if (auto written = writeCorePidFile(dir, core->pid()); !written) logEvent("WARN: %s", written.error().message.c_str());
}

void XrayManager::watchStability(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation, bool liftWanBlock) {
  tasks_.go("stabilityTimer", [this, core, generation, liftWanBlock] {
    if (!lifetime_.sleepFor(lifecycleTimings.stable)) return;
    {
      std::lock_guard lock(mu);
      if (cmd != core || connectGen != generation) return;
      hasConnectedSuccessfully = true;
      logEvent("VPN tunnel established and verified stable");
    }
    if (liftWanBlock && connectionHooks.disableEmergencyWanBlockOnly) {
      tasks_.go("DisableEmergencyWanBlockOnly", connectionHooks.disableEmergencyWanBlockOnly);
    }
  });
}

void XrayManager::watchCoreExit(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation) {
  tasks_.go("watchCoreExit", [this, core, generation] {
    while (!core->waitForExit(kExitWatchSlice)) {
      if (lifetime_.cancelled()) return;
    }
    const std::string exit = describeCoreExit(core);
    bool wasStable = false;
    bool killSwitch = false;
    bool wasTun = false;
    std::vector<std::string> serverIPs;
    {
      std::lock_guard lock(mu);
      if (cmd != core || connectGen != generation || intentionalStop) return;  // the client ended it
      isRunning = false;
      cmd.reset();
      wasStable = hasConnectedSuccessfully;
      hasConnectedSuccessfully = false;
      killSwitch = settings.KillSwitch;
      serverIPs = getServerIPsLocked();
      wasTun = lastEffectiveTun;
      logEvent("Xray core process exited unexpectedly (code/err: %s)", exit.c_str());
    }
    if (killSwitch && connectionHooks.enableKillSwitchIsolation) connectionHooks.enableKillSwitchIsolation(serverIPs);
    if (wasStable) {
      if (connectionHooks.triggerSmartFailover) connectionHooks.triggerSmartFailover("process exit (" + exit + ")");
      return;
    }
    logEvent("ERROR: Xray core failed during initial startup phase. Cleaning up routes...");
    if (wasTun) {
      // PENDING(TeardownTunRouting)
    } else {
      (void)ClearSystemProxy();
    }
    if (connectionHooks.showTrayNotification) connectionHooks.showTrayNotification("Tavrix VPN", kStartupFailureBalloon);
    notifyConnectionStateChange(disconnectedState(kStartupFailureText));
  });
}

void XrayManager::clearFailoverStateLocked() {
  inFallbackMode = false;
  fallbackServerIndex = -1;
  originalServerIndex = -1;
  if (failbackCancel) failbackCancel->cancel();
  failbackCancel.reset();
}

}  // namespace tavrix
