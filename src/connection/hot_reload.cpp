// The hot reload: a running connection's core is replaced by one built from the current state,
// without a stop. The kill switch stays armed, the system proxy or TUN environment stays, and the
// session with its totals goes on; the old core is stopped only once the new document is on disk.
//
// Locking: reloadMu for the whole reload, so reloads never overlap; mu only while the document is
// built and the old core is taken out, while the old core's traffic is carried over (inside
// carrySessionTrafficAcrossCoreReplacement) and while the new core is published. Between taking
// the old core out and publishing the new one `isRunning` stays true with no core: a start sees a
// running connection and does nothing, and the old core's watchers find that it is not theirs.
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/task.h"
#include "common/text.h"
#include "connection/connection_state.h"
#include "connection/connection_steps.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "platform/process.h"
#include "winnet/dns_leak.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReloadStoppedText = "перезапуск ядра отменён: подключение было остановлено";

// The selected server as a connection index: -1 (the best one) and the valid indexes stay, any
// other value counts as out of range.
int selectedServerRequest(std::int64_t selected) {
  return selected >= -1 && selected <= INT_MAX ? static_cast<int>(selected) : INT_MAX;
}

// One reload from its first lock to its last word.
class CoreReload {
 public:
  explicit CoreReload(XrayManager& m) : m_(m) {}
  CoreReload(const CoreReload&) = delete;
  CoreReload& operator=(const CoreReload&) = delete;

  Result<void> run();

 private:
  bool hasConnectionLocked() const { return m_.isRunning && !m_.isStarting && m_.cmd != nullptr; }
  Result<void> writeDocumentLocked();
  void takeOldCoreLocked();
  void keepKillSwitchArmed();
  void retireOldCore();
  Result<std::shared_ptr<CoreProcess>> launchNewCore();
  Result<void> cleanUpFailedLaunch(const Error& error);
  bool publishLocked(const std::shared_ptr<CoreProcess>& core);
  Result<void> discardUnpublished(const std::shared_ptr<CoreProcess>& core);
  void pointTrafficAtCore();
  void startCoreTasks(const std::shared_ptr<CoreProcess>& core);

  XrayManager& m_;
  std::uint64_t generation_ = 0;
  bool killSwitch_ = false;
  std::vector<std::string> serverIPs_;
  fs::path appDir_;
  std::shared_ptr<CoreProcess> oldCore_;
  // Read when the new core is published.
  bool tun_ = false;
  std::string routingMode_;
  std::string customDirect_;
};

Result<void> CoreReload::run() {
  std::lock_guard serial(m_.reloadMu);
  {
    std::lock_guard lock(m_.mu);
    if (!hasConnectionLocked()) return ok();  // disconnected, or a start is on its way
    if (auto written = writeDocumentLocked(); !written) return written;
    takeOldCoreLocked();
  }
  // However the reload ends, the old core stops being the one it replaces.
  struct RetiredAtEnd {
    XrayManager& m;
    ~RetiredAtEnd() {
      std::lock_guard lock(m.mu);
      m.retiringCore.reset();
    }
  } retiredAtEnd{m_};
  keepKillSwitchArmed();
  retireOldCore();

  auto launched = launchNewCore();
  if (!launched) return cleanUpFailedLaunch(launched.error());
  const std::shared_ptr<CoreProcess> core = *launched;
  bool published = false;
  {
    std::lock_guard lock(m_.mu);
    published = publishLocked(core);
  }
  if (!published) return discardUnpublished(core);
  m_.scheduleCoreConfigWipe(generation_);
  pointTrafficAtCore();
  goTask("FlushSystemDNS", FlushSystemDNS);
  startCoreTasks(core);
  m_.logEvent("HotReloadRouting: Xray core successfully hot-reloaded in-place (PID: %u)", core->pid());
  return ok();
}

// The new document goes to disk before anything else changes. Only once it is there does the
// connection move to a new generation, so a reload that cannot build or write its document leaves
// the old core running and watched as before.
Result<void> CoreReload::writeDocumentLocked() {
  const int requested = selectedServerRequest(m_.settings.SelectedServer);
  auto index = configurationIndexLocked(m_, connectionServerIndexLocked(m_, requested));
  if (!index) return std::unexpected(index.error());
  const std::string previousSni = m_.activeSni;
  m_.activeSni.clear();
  auto document = m_.buildXrayConfigBytesLocked(*index);
  Result<void> written = document ? writeCoreConfigFile(m_.appDir, *document) : std::unexpected(document.error());
  if (!written) {
    m_.activeSni = previousSni;
    m_.logEvent("ERROR: HotReloadRouting kept the running core: %s", written.error().message.c_str());
    return written;
  }
  generation_ = m_.advanceConnectGenLocked();  // the old core's tasks stop acting from now on
  return ok();
}

void CoreReload::takeOldCoreLocked() {
  oldCore_ = std::move(m_.cmd);
  m_.cmd.reset();
  m_.retiringCore = oldCore_;
  killSwitch_ = m_.settings.KillSwitch;
  serverIPs_ = m_.getServerIPsLocked();
  appDir_ = m_.appDir;
}

void CoreReload::keepKillSwitchArmed() {
  if (killSwitch_) m_.armKillSwitch(serverIPs_);
}

// The old core's counters join the session's base before it goes, so the totals and the speed
// continue from them when the new core counts from zero.
void CoreReload::retireOldCore() {
  m_.carrySessionTrafficAcrossCoreReplacement();
  gracefulStopXrayProcess(oldCore_, m_.lifecycleTimings.replacedCoreStop);
  std::this_thread::sleep_for(m_.lifecycleTimings.afterReloadedCoreStop);
}

Result<std::shared_ptr<CoreProcess>> CoreReload::launchNewCore() {
  auto launched = launchCoreIntoJob(m_);
  if (!launched) {
    m_.logEvent("ERROR: HotReloadRouting failed to start xray: %s", launched.error().message.c_str());
    return std::unexpected(launched.error());
  }
  const std::shared_ptr<CoreProcess> core = launched->core;
  if (const Result<void>& assigned = launched->jobAssignment; !assigned) {
    m_.logEvent("WARN: HotReload failed to assign xray (pid=%u) to global job: %s", core->pid(),
                assigned.error().message.c_str());
  }
  if (auto written = writeCorePidFile(appDir_, core->pid()); !written) {
    m_.logEvent("WARN: %s", written.error().message.c_str());
  }
  return core;
}

// Nothing runs any more: the session ends here, the proxy and TUN environment go, the kill switch
// (when on) blocks everything but the servers, and the page hears that the connection is down.
Result<void> CoreReload::cleanUpFailedLaunch(const Error& error) {
  const Result<void> failure = fail(std::string("не удалось запустить xray: ") + error.message);
  {
    std::lock_guard lock(m_.mu);
    if (m_.connectGen != generation_) return failure;  // a stop came meanwhile and cleaned up
    m_.isRunning = false;
    m_.cmd.reset();
    m_.bookSessionTrafficLocked(m_.trafficSources.now());
    wipeCoreConfigFile(appDir_);
  }
  removeCorePidFile(appDir_);
  (void)ClearSystemProxy();
  TeardownTunRouting();
  keepKillSwitchArmed();
  notifyConnectionStateChange(disconnectedState(kReloadFailureText));
  return failure;
}

// The new core becomes the connection's, unless the connection was stopped meanwhile.
bool CoreReload::publishLocked(const std::shared_ptr<CoreProcess>& core) {
  if (m_.connectGen != generation_) return false;
  m_.cmd = core;
  m_.retiringCore.reset();
  m_.isRunning = true;
  tun_ = m_.lastEffectiveTun;
  routingMode_ = m_.settings.RoutingMode;
  customDirect_ = m_.settings.CustomDirect;
  return true;
}

Result<void> CoreReload::discardUnpublished(const std::shared_ptr<CoreProcess>& core) {
  m_.logEvent("HotReloadRouting: the connection was stopped during the reload; new core (PID: %u) stopped",
              core->pid());
  gracefulStopXrayProcess(core, m_.lifecycleTimings.coreStop);
  {
    std::lock_guard lock(m_.mu);
    if (!m_.isRunning && !m_.isStarting) removeCorePidFile(appDir_);
  }
  return fail(kReloadStoppedText);
}

void CoreReload::pointTrafficAtCore() {
  const bool liftWanBlock = liftsWanBlock(killSwitch_, routingMode_);
  if (tun_) {
    m_.scheduleReloadedTunAdapterPriority(generation_, liftWanBlock);
    return;
  }
  pointSystemProxyAtCore(m_, routingMode_, customDirect_);
  if (liftWanBlock) m_.liftWanBlockIfCurrent(generation_);
}

void CoreReload::startCoreTasks(const std::shared_ptr<CoreProcess>& core) {
  m_.watchStability(core, generation_, liftsWanBlock(killSwitch_, routingMode_), CoreOrigin::HotReload);
  m_.activeConnectionWatchdog(generation_);
  m_.watchNetworkMobility(generation_);
  m_.watchCoreExit(core, generation_, CoreOrigin::HotReload);
}

}  // namespace

Result<void> XrayManager::HotReloadRouting() {
  return runTransition(Transition::HotReload, [this]() -> Result<void> {
    try {
      CoreReload reload(*this);
      return reload.run();
    } catch (const std::exception& e) {
      const std::string line =
          strf("FATAL PANIC in HotReloadRouting: %s\n%s", e.what(), platform::currentStackTrace().c_str());
      logEvent("%s", line.c_str());
      logLine(line);
      return fail(std::string("критическая ошибка перезапуска ядра: ") + e.what());
    }
  });
}

void XrayManager::scheduleReloadedTunAdapterPriority(std::uint64_t generation, bool liftWanBlock) {
  tasks_.go("ApplyTunAdapterPriority", [this, generation, liftWanBlock] {
    if (!lifetime_.sleepFor(lifecycleTimings.tunAdapterDelay)) return;
    {
      std::lock_guard lock(mu);
      if (connectGen != generation) return;
    }
    ApplyTunAdapterPriority();
    if (!liftWanBlock) return;
    logEvent("HotReloadRouting: tunnel active & routes enforced, clearing WAN block only (keeping LAN DNS & IPv6 rules "
             "armed)");
    liftWanBlockIfCurrent(generation);
  });
}

}  // namespace tavrix
