// The connection's life: start, stop and restart of the proxy core with everything around it.
//
// Locking: `mu` is held only inside the functions whose names end in "Locked" and in the short
// blocks marked "under mu". Everything that waits (the subscription download, the core's stop,
// the settling delay), talks to the network or changes Windows networking runs with `mu`
// released, and every step after such a wait checks the connection generation again.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "connection/connection_state.h"
#include "connection/connection_steps.h"
#include "manager/core_process.h"
#include "manager/pause_points.h"
#include "manager/session_log.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/process.h"
#include "subscription/sub_url.h"
#include "winnet/kill_switch.h"
#include "winnet/physical_route.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// The egress interface as a start uses it: the detected one, or "auto" when none was found.
struct EgressInterface {
  std::string name = "auto";
  std::string ipv4;
  std::optional<PhysicalRouteInfo> route;
};

// How often the settling delay looks for a stop or a newer start.
constexpr std::chrono::milliseconds kSettleWatchInterval{10};

// One start from its first lock to its last word: what it learned under mu and carries across
// the waits, and what the clean-up on the way out needs to know.
class StartAttempt {
 public:
  StartAttempt(XrayManager& m, int requestedIndex, XrayManager::StartPurpose purpose)
      : m_(m), requested_(requestedIndex), purpose_(purpose) {}
  ~StartAttempt() { cleanUpOnExit(); }
  StartAttempt(const StartAttempt&) = delete;
  StartAttempt& operator=(const StartAttempt&) = delete;

  Result<void> run();

 private:
  Result<void> prepareLocked(std::unique_lock<std::mutex>& lock);
  Result<void> ensureSubscriptionLocked(std::unique_lock<std::mutex>& lock);
  void chooseServerLocked();
  void takeOldCoreLocked();
  void armKillSwitch();
  void stopReplacedCore();
  Result<void> ensureCoreBinary();
  void decideTun();
  EgressInterface detectEgress();
  void prepareNetworkSide(const EgressInterface& egress);
  Result<std::string> buildDocumentLocked(const EgressInterface& egress);
  Result<std::shared_ptr<CoreProcess>> launchCore(const std::string& document);
  bool publishLocked(const std::shared_ptr<CoreProcess>& core);
  bool settle(const std::shared_ptr<CoreProcess>& core);
  void pointTrafficAtCore(const std::shared_ptr<CoreProcess>& core);
  void startWatchers(const std::shared_ptr<CoreProcess>& core);
  Result<void> rollBack(const std::shared_ptr<CoreProcess>& core);
  // A stop, a newer start or a reload took the connection, or a disconnect superseded this start.
  bool generationChangedLocked() const { return m_.connectGen != generation_ || m_.transitionSupersededLocked(); }
  bool coreEnded(const std::shared_ptr<CoreProcess>& core) const { return core->waitForExit(std::chrono::milliseconds(0)); }
  Result<void> failWithEndedCore(const std::shared_ptr<CoreProcess>& core);
  void wipeConfigUnlessSuperseded();
  void cleanUpOnExit() noexcept;

  XrayManager& m_;
  const int requested_;
  const XrayManager::StartPurpose purpose_;
  bool ownsStarting_ = false;  // this call set isStarting and must clear it
  bool succeeded_ = false;
  bool armedKillSwitch_ = false;

  // Learned under mu.
  std::uint64_t generation_ = 0;
  int serverIndex_ = 0;
  bool tunWanted_ = false;
  bool killSwitch_ = false;
  std::string routingMode_;
  std::string customDirect_;
  bool tunSetting_ = false;
  fs::path corePath_;
  fs::path appDir_;
  ServerAddressesAndDomains serverNames_;
  std::vector<std::string> serverIPs_;
  std::shared_ptr<CoreProcess> replacedCore_;
};

Result<void> StartAttempt::run() {
  {
    std::unique_lock lock(m_.mu);
    if (m_.isRunning || m_.isStarting) return ok();  // a connection is there or on its way
    ownsStarting_ = true;
    if (auto prepared = prepareLocked(lock); !prepared) return prepared;
  }  // mu released: from here on every wait and every network change runs without it

  armKillSwitch();
  stopReplacedCore();
  if (auto binary = ensureCoreBinary(); !binary) return binary;
  decideTun();
  const EgressInterface egress = detectEgress();
  prepareNetworkSide(egress);

  std::string document;
  {
    std::unique_lock lock(m_.mu);
    auto built = buildDocumentLocked(egress);
    if (!built) return std::unexpected(built.error());
    document = std::move(*built);
  }

  auto launched = launchCore(document);
  if (!launched) return std::unexpected(launched.error());
  const std::shared_ptr<CoreProcess> core = *launched;

  bool current = false;
  {
    std::unique_lock lock(m_.mu);
    current = publishLocked(core);
  }
  if (!current) {
    m_.logEvent("VPN start cancelled by subsequent operation. Rolling back...");
    return rollBack(core);
  }
  m_.announceNewCore(core, generation_);
  if (!settle(core)) {
    m_.logEvent("VPN start cancelled during settling delay. Rolling back...");
    return rollBack(core);
  }
  if (coreEnded(core)) return failWithEndedCore(core);
  pointTrafficAtCore(core);
  startWatchers(core);
  // A core that ended while traffic was pointed at it is no connection either; the exit watcher
  // finds the core taken and leaves it to this start.
  if (coreEnded(core)) return failWithEndedCore(core);
  succeeded_ = true;
  return ok();
}

// The core died during the start: nothing of it stays, the tray and the page are told, and the
// start fails with the reason.
Result<void> StartAttempt::failWithEndedCore(const std::shared_ptr<CoreProcess>& core) {
  {
    std::lock_guard lock(m_.mu);
    if (m_.cmd == core) {
      m_.cmd.reset();
      m_.isRunning = false;
    }
    m_.logEvent("Xray core process exited during the start (code/err: %s)", describeCoreExit(core).c_str());
  }
  m_.reportEarlyCoreExit(CoreOrigin::Start, tunWanted_);
  return fail(kStartupFailureText);
}

// Steps under mu before anything outside the manager changes: the subscription, the session
// log, the server to start and what the unlocked steps need to know.
Result<void> StartAttempt::prepareLocked(std::unique_lock<std::mutex>& lock) {
  if (m_.transitionSupersededLocked()) return fail(kStartCancelledText);
  m_.isStarting = true;
  m_.intentionalStop = false;
  m_.hasConnectedSuccessfully = false;
  generation_ = m_.advanceConnectGenLocked();
  m_.activeSni.clear();

  if (auto subscription = ensureSubscriptionLocked(lock); !subscription) return subscription;
  m_.initSessionLog();
  m_.logEvent("Initiating VPN start sequence for server index: %d", requested_);
  if (m_.rawConfigs.empty()) return fail(kEmptySubscriptionText);

  chooseServerLocked();
  takeOldCoreLocked();
  tunWanted_ = m_.settings.TunMode && platform::isUserAnAdmin();
  corePath_ = m_.xrayBinPath;
  appDir_ = m_.appDir;
  serverNames_ = m_.collectServerAddressesAndDomains();
  killSwitch_ = m_.settings.KillSwitch;
  serverIPs_ = m_.getServerIPsLocked();
  return ok();
}

// The key and the server list: the stored key when none is held, the subscription when no
// server documents are held (downloaded with mu released), the built-in servers otherwise.
Result<void> StartAttempt::ensureSubscriptionLocked(std::unique_lock<std::mutex>& lock) {
  if (m_.settings.SubURL.empty()) m_.loadSettings();
  if (m_.rawConfigs.empty() && !m_.settings.SubURL.empty()) {
    const std::string key = m_.settings.SubURL;
    lock.unlock();
    if (auto fetched = m_.FetchServersWithURL(key); !fetched) {
      logf("Start: subscription download failed: %s", redactUuids(fetched.error().message).c_str());
    }
    lock.lock();
    if (generationChangedLocked()) return fail(kStartCancelledText);
  }
  if (m_.rawConfigs.empty()) m_.EnsureDefaultConfigsForUserLocked();
  if (NormalizeSubURL(m_.settings.SubURL).empty() && m_.rawConfigs.empty()) return fail(kNoSubscriptionText);
  return ok();
}

void StartAttempt::chooseServerLocked() { serverIndex_ = connectionServerIndexLocked(m_, requested_); }

// The previous core leaves the manager now and is stopped once mu is released; a server chosen
// by the user (not by failover) becomes the selected one.
void StartAttempt::takeOldCoreLocked() {
  replacedCore_ = std::move(m_.cmd);
  m_.cmd.reset();
  m_.isRunning = false;
  if (!m_.inFallbackMode) {
    m_.settings.SelectedServer = serverIndex_;
    m_.saveSettings();
  }
  routingMode_ = m_.settings.RoutingMode;
  customDirect_ = m_.settings.CustomDirect;
  tunSetting_ = m_.settings.TunMode;
}

void StartAttempt::armKillSwitch() {
  const ConnectionHooks& hooks = m_.connectionHooks;
  if (killSwitch_) {
    m_.armKillSwitch(serverIPs_);
    armedKillSwitch_ = true;
  } else if (hooks.disableKillSwitchIsolation) {
    hooks.disableKillSwitchIsolation();
  }
}

void StartAttempt::stopReplacedCore() {
  if (!replacedCore_) return;
  m_.logEvent("Stopping existing running instance...");
  gracefulStopXrayProcess(replacedCore_, m_.lifecycleTimings.replacedCoreStop);
  (void)ClearSystemProxy();
  TeardownTunRouting();
  std::this_thread::sleep_for(m_.lifecycleTimings.afterReplacedCoreStop);
}

Result<void> StartAttempt::ensureCoreBinary() {
  if (fileExists(corePath_)) return ok();
  m_.EnsureCoreBinaries();
  if (fileExists(corePath_)) return ok();
  m_.logEvent("ERROR: xray core binary not found at %s", utf8Text(corePath_).c_str());
  return fail(kCoreDownloadingText);
}

void StartAttempt::decideTun() {
  if (!tunWanted_) return;
  if (auto wintun = m_.ensureWintunDll(); !wintun) {
    m_.logEvent("WARN: %s - falling back to system proxy mode", wintun.error().message.c_str());
    tunWanted_ = false;
  }
}

EgressInterface StartAttempt::detectEgress() {
  EgressInterface egress;
  auto route = DetectPhysicalInterface();
  if (!route) {
    m_.logEvent("WARN: Could not auto-detect physical NIC, falling back to 'auto': %s", route.error().message.c_str());
    return egress;
  }
  egress.name = route->InterfaceName;
  egress.ipv4 = GetPhysicalInterfaceIPv4(route->InterfaceName);
  egress.route = *route;
  m_.logEvent("Detected physical egress interface: %s (IPv4: %s, gw: %s, idx: %d)", egress.name.c_str(),
              egress.ipv4.c_str(), route->GatewayIP.c_str(), route->InterfaceIndex);
  return egress;
}

void StartAttempt::prepareNetworkSide(const EgressInterface& egress) {
  if (tunWanted_) {
    (void)ClearSystemProxy();
    EnsureFirewallRule(corePath_);
    PrepareTunEnvironment(serverNames_.addresses, egress.route);
    // The kill switch was armed before TUN routing existed, so without its LAN DNS rules; armed
    // again now, it adds them, and DNS to the local network's resolvers cannot bypass the tunnel.
    if (armedKillSwitch_) m_.armKillSwitch(serverIPs_);
    return;
  }
  TeardownTunRouting();
}

Result<std::string> StartAttempt::buildDocumentLocked(const EgressInterface& egress) {
  m_.lastPhysIfaceName = egress.name;
  m_.lastPhysIPv4 = egress.ipv4;
  m_.lastServerDomains = serverNames_.domains;
  m_.lastEffectiveTun = tunWanted_;
  auto index = configurationIndexLocked(m_, serverIndex_);
  if (!index) return std::unexpected(index.error());
  serverIndex_ = *index;
  auto document = m_.buildXrayConfigBytesLocked(serverIndex_);
  if (document) return std::move(*document);
  return m_.rawConfigs[static_cast<std::size_t>(serverIndex_)];
}

Result<std::shared_ptr<CoreProcess>> StartAttempt::launchCore(const std::string& document) {
  // A core that cannot read its document ends at once and is reported by the exit watcher.
  if (auto written = writeCoreConfigFile(appDir_, document); !written) {
    m_.logEvent("WARN: %s", written.error().message.c_str());
  }
  pausePoint("start:config-written");
  auto launched = launchCoreIntoJob(m_);
  if (!launched) {
    m_.logEvent("ERROR starting xray process: %s", launched.error().message.c_str());
    if (tunWanted_) TeardownTunRouting();
    wipeConfigUnlessSuperseded();
    return fail(std::string("не удалось запустить xray: ") + launched.error().message);
  }
  const std::shared_ptr<CoreProcess> core = launched->core;
  if (const Result<void>& assigned = launched->jobAssignment; !assigned) {
    m_.logEvent("WARN: could not assign xray PID %u to Job Object: %s", core->pid(),
                assigned.error().message.c_str());
  } else {
    m_.logEvent("Assigned xray PID %u to Windows Job Object (auto-kill on exit enabled)", core->pid());
  }
  pausePoint("start:core-launched");
  return core;
}

// Makes the new core the manager's connection unless a newer start or a stop came first.
bool StartAttempt::publishLocked(const std::shared_ptr<CoreProcess>& core) {
  if (generationChangedLocked()) return false;
  m_.cmd = core;
  m_.isRunning = true;
  m_.tunnelLost = false;
  m_.resetSessionTrafficLocked(m_.trafficSources.now());
  routingMode_ = m_.settings.RoutingMode;
  customDirect_ = m_.settings.CustomDirect;
  tunSetting_ = m_.settings.TunMode;
  return true;
}

// The document of an attempt that never got a running core goes, unless a newer attempt has
// written its own meanwhile.
void StartAttempt::wipeConfigUnlessSuperseded() {
  std::lock_guard lock(m_.mu);
  if (!generationChangedLocked()) wipeCoreConfigFile(appDir_);
}

// The settling delay; false when a stop or a newer start took the connection meanwhile.
bool StartAttempt::settle(const std::shared_ptr<CoreProcess>& core) {
  // Watches for a stop or a newer start while it waits (mu is taken only for each look).
  CancelToken::background().waitUntil(
      [this] {
        std::lock_guard lock(m_.mu);
        return generationChangedLocked();
      },
      m_.lifecycleTimings.settle, kSettleWatchInterval);
  std::lock_guard lock(m_.mu);
  if (!generationChangedLocked()) return true;
  if (m_.cmd == core) {
    m_.cmd.reset();
    m_.isRunning = false;
  }
  return false;
}

void StartAttempt::pointTrafficAtCore(const std::shared_ptr<CoreProcess>& core) {
  if (tunWanted_) {
    m_.scheduleStartTunAdapterPriority(core, generation_, liftsWanBlock(killSwitch_, routingMode_));
    m_.logEvent("TUN Wintun mode active (Admin) - bound to physical interface: %s", m_.lastPhysIfaceName.c_str());
    return;
  }
  if (tunSetting_ && !platform::isUserAnAdmin()) {
    m_.logEvent("TUN mode requires Administrator rights - fallback to Windows system proxy");
  }
  const bool bypassDomestic = routingMode_ != kRoutingGlobal;
  pointSystemProxyAtCore(m_, routingMode_, customDirect_);
  m_.logEvent("Windows system proxy activated (BypassRussia=%s, CustomDirectRules=%s)", bypassDomestic ? "true" : "false",
              customDirect_.empty() ? "false" : "true");
  pausePoint("start:proxy-set");
  if (liftsWanBlock(killSwitch_, routingMode_)) m_.liftWanBlockIfCurrent(generation_);
}

void StartAttempt::startWatchers(const std::shared_ptr<CoreProcess>& core) {
  {
    std::lock_guard lock(m_.liveTelemetryMu);
    m_.liveJitterMs = 2;
    m_.livePacketLoss = 0;
    m_.liveLinkQuality = 99;
    m_.lastLiveTelemetrySample = std::chrono::system_clock::now();
  }
  m_.watchStability(core, generation_, liftsWanBlock(killSwitch_, routingMode_), CoreOrigin::Start);
  m_.activeConnectionWatchdog(generation_);
  m_.watchNetworkMobility(generation_);
  m_.watchCoreExit(core, generation_, CoreOrigin::Start);
  m_.sendAnonymousPing();
}

Result<void> StartAttempt::rollBack(const std::shared_ptr<CoreProcess>& core) {
  (void)core->kill();
  core->waitForExit(m_.lifecycleTimings.coreStop);
  if (tunWanted_) TeardownTunRouting();
  (void)ClearSystemProxy();
  return fail(kStartCancelledText);
}

// On every way out: a kill switch this attempt armed is released again when the attempt the user
// asked for failed and no core runs (a start that replaces a lost connection keeps it armed), and
// the attempt stops counting as "starting".
void StartAttempt::cleanUpOnExit() noexcept {
  if (!ownsStarting_) return;
  try {
    bool coreRuns = false;
    {
      std::lock_guard lock(m_.mu);
      coreRuns = m_.cmd != nullptr;
    }
    const bool releases = purpose_ == XrayManager::StartPurpose::UserRequest;
    if (!succeeded_ && armedKillSwitch_ && releases && !coreRuns && m_.connectionHooks.disableKillSwitchIsolation) {
      m_.connectionHooks.disableKillSwitchIsolation();
    }
  } catch (const std::exception& e) {
    logf("FATAL PANIC in XrayManager.Start clean-up: %s", e.what());
  }
  std::lock_guard lock(m_.mu);
  m_.isStarting = false;
}

}  // namespace

Result<void> XrayManager::Start(int serverIndex) {
  return runTransition(Transition::Connect, [&] { return startConnection(serverIndex); });
}

Result<void> XrayManager::startConnection(int serverIndex, StartPurpose purpose) {
  try {
    StartAttempt attempt(*this, serverIndex, purpose);
    return attempt.run();
  } catch (const std::exception& e) {
    const std::string line = strf("FATAL PANIC in XrayManager.Start: %s\n%s", e.what(), platform::currentStackTrace().c_str());
    logEvent("%s", line.c_str());
    logLine(line);
    return fail(std::string("критическая ошибка запуска: ") + e.what());
  }
}

Result<void> XrayManager::Stop() {
  stopInternal(false);
  return ok();
}

void XrayManager::stopInternal(bool keepKillSwitchArmed) {
  (void)runTransition(Transition::Disconnect, [&] {
    stopConnection(keepKillSwitchArmed);
    return ok();
  });
}

void XrayManager::stopConnection(bool keepKillSwitchArmed) {
  std::shared_ptr<CoreProcess> core;
  bool killSwitch = false;
  bool wasTun = false;
  bool wasRunning = false;
  std::vector<std::string> serverIPs;
  fs::path dir;
  {
    std::lock_guard lock(mu);
    killSwitch = settings.KillSwitch;
    if (!isRunning && !cmd) {
      if (killSwitch && !keepKillSwitchArmed && connectionHooks.disableKillSwitchIsolation) {
        // Nothing to stop; only the kill switch of a failed start may still be up.
        connectionHooks.disableKillSwitchIsolation();
      }
      return;
    }
    wasTun = lastEffectiveTun;
    wasRunning = isRunning;
    advanceConnectGenLocked();
    intentionalStop = true;
    hasConnectedSuccessfully = false;
    tunnelLost = false;
    clearFailoverStateLocked();
    activeSni.clear();
    core = std::move(cmd);
    cmd.reset();
    isRunning = false;
    serverIPs = getServerIPsLocked();
    dir = appDir;
  }
  {
    std::lock_guard lock(liveTelemetryMu);
    liveJitterMs = 0;
    livePacketLoss = 0;
    liveLinkQuality = 0;
  }
  if (killSwitch) {
    if (keepKillSwitchArmed) {
      armKillSwitch(serverIPs);
    } else if (connectionHooks.disableKillSwitchIsolation) {
      connectionHooks.disableKillSwitchIsolation();
    }
  }
  (void)ClearSystemProxy();
  if (core) {
    takeLastTrafficReading();
    logEvent("Terminating Xray core process (PID: %u)", core->pid());
    gracefulStopXrayProcess(core, lifecycleTimings.coreStop);
  }
  removeCorePidFile(dir);
  if (wasTun && wasRunning) {
    TeardownTunRouting();
  }
  logEvent("Windows system proxy and TUN host routes cleared.");
  {
    std::lock_guard lock(mu);
    bookSessionTrafficLocked(trafficSources.now());
  }
  {
    std::unique_lock lock(ipMu);
    cachedLiveIP = Json::object();
  }
  startLiveIPRefresh();
  logEvent("Session ended.");
  {
    // A start that began meanwhile has written its own document and wipes it itself.
    std::lock_guard lock(mu);
    if (!isStarting) wipeCoreConfigFile(dir);
  }
  closeSessionLog();
}

Result<void> XrayManager::Restart() {
  int index = 0;
  {
    std::lock_guard lock(mu);
    index = static_cast<int>(settings.SelectedServer);
  }
  return runTransition(Transition::Connect, [&] {
    stopConnection(true);
    std::this_thread::sleep_for(lifecycleTimings.restartPause);
    return startConnection(index);
  });
}

XrayManager::ToggleOutcome XrayManager::ToggleConnection() {
  ToggleOutcome outcome;
  (void)runTransition(Transition::Connect, [&]() -> Result<void> {
    int selected = 0;
    {
      std::lock_guard lock(mu);
      outcome.stopped = isRunning;
      selected = static_cast<int>(settings.SelectedServer);
    }
    if (outcome.stopped) {
      stopConnection(/*keepKillSwitchArmed=*/false);
    } else {
      outcome.started = startConnection(selected);
    }
    return ok();
  });
  return outcome;
}

bool XrayManager::IsRunning() {
  std::lock_guard lock(mu);
  return isRunning;
}

}  // namespace tavrix
