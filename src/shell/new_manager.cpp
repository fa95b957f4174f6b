// Assembling the one manager at start-up: folders, settings, the server list from its cache or the
// built-in servers, and the background tasks. This is the point where every subsystem's start-up
// step meets, so it lives above them all.
#include "shell/new_manager.h"

#include <system_error>

#include "common/log.h"
#include "model/app_dirs.h"
#include "platform/process.h"
#include "shell/tray_broker.h"
#include "update/update_files.h"
#include "winnet/kill_switch.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// The placeholder answer shown until the first public-IP check completes.
Json placeholderLiveIP() {
  return Json{{"city", "Москва"},
              {"country", "Россия"},
              {"ip", "Определяется..."},
              {"isVpn", false},
              {"location", "Прямое подключение"}};
}

SubInfo initialSubInfo() {
  SubInfo info;
  info.HasKey = false;
  info.StatusText = "Подписка активна";
  info.DaysLeft = 999;
  info.ExpireDate = "15.12.2027";
  return info;
}

}  // namespace

void XrayManager::refreshStoredSubscription(const char* why) {
  {
    std::lock_guard lock(mu);
    if (settings.SubURL.empty()) return;
  }
  if (auto fetched = FetchServers(); !fetched) {
    logf("Subscription refresh (%s) failed: %s", why, fetched.error().message.c_str());
  }
}

void XrayManager::startBackgroundTasks() {
  tasks_.go("startupTasks", [this] {
    // Previous copies and temporary files an update or a download left behind.
    cleanupOldBinaries(exeDir);
    if (std::error_code ec; !std::filesystem::equivalent(appDir, exeDir, ec)) cleanupOldBinaries(appDir);
    EnsureCoreBinaries();
    if (lifetime_.cancelled()) return;
    refreshStoredSubscription("start");  // a new list reaches the page through its callback
    if (lifetime_.cancelled()) return;
    updatePingsAsync();  // the downloaded list, or the cached one without a key
  });
  startLiveIPRefresh();  // the page hears of the answer through its callback
  tasks_.go("scheduledSubscriptionRefresh", [this] {
    while (lifetime_.sleepFor(schedule.subscriptionRefresh)) refreshStoredSubscription("scheduled");
  });
  SyncRemoteSmartRulesAsync();
  tasks_.go("scheduledPingRounds", [this] {
    while (lifetime_.sleepFor(schedule.pingRounds)) updatePingsAsync();
  });
}

std::shared_ptr<XrayManager> NewXrayManager(ManagerTasks tasks, ManagerSchedule schedule) {
  std::shared_ptr<XrayManager> m(new XrayManager());
  const fs::path appDir = EnsureSafeEnvironment();
  m->appDir = appDir;
  m->appDataDir = appDir;
  m->exeDir = executableDir(appDir);
  m->xrayBinPath = m->exeDir / "xray.exe";
  std::error_code ec;
  if (!fs::exists(m->xrayBinPath, ec) && !platform::isUserAnAdmin()) m->xrayBinPath = appDir / "xray.exe";
  m->lastSpeedSample = std::chrono::system_clock::now();
  m->schedule = schedule;
  m->settings = createdSettings();
  m->subInfo = initialSubInfo();
  m->servers = XrayManager::GetDefaultServers();
  m->trafficSources.sampleLiveTelemetry = [manager = m.get()] { manager->sampleLiveTelemetry(); };

  m->loadSettings();
  m->loadServersCache();
  {
    std::lock_guard lock(m->mu);
    constexpr std::size_t kBuiltInCount = 6;
    if (m->rawConfigs.size() < kBuiltInCount || m->servers.size() < kBuiltInCount) {
      m->EnsureDefaultConfigsForUserLocked();
    }
    applyAfterLoadDefaults(m->settings);
  }
  // The manager lives as long as the process; its own tasks call the reload and the failover.
  m->connectionHooks.hotReloadRouting = [raw = m.get()] { return raw->HotReloadRouting(); };
  m->connectionHooks.triggerSmartFailover = [raw = m.get()](const std::string& reason) {
    raw->triggerSmartFailover(reason);
  };
  m->connectionHooks.enableKillSwitchIsolation = EnableKillSwitchIsolationWithServers;
  m->connectionHooks.disableKillSwitchIsolation = DisableKillSwitchIsolation;
  m->updateHooks.stopConnectionKeepingKillSwitch = [raw = m.get()] { raw->stopInternal(true); };
  m->updateHooks.beginGracefulAppExit = TriggerGracefulAppExit;
  m->connectionHooks.disableEmergencyWanBlockOnly = DisableEmergencyWanBlockOnly;
  m->connectionHooks.showTrayNotification = [](const std::string& title, const std::string& text) {
    ShowTrayNotification(title, text);
  };
  {
    std::unique_lock lock(m->ipMu);
    m->cachedLiveIP = placeholderLiveIP();
  }
  // The last accepted smart rules apply from the first configuration on, before any download.
  m->loadCachedRemoteSmartRules();
  m->ownsBackgroundTasks = tasks == ManagerTasks::Start;
  if (tasks == ManagerTasks::Start) {
    m->startBackgroundTasks();
    m->sendAnonymousPing();
  }
  return m;
}

}  // namespace tavrix
