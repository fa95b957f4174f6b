// Assembling the one manager at start-up: folders, settings, the server list from its cache or the
// built-in servers, and the background tasks. This is the point where every subsystem's start-up
// step meets, so it lives above them all.
#include "shell/new_manager.h"

#include <system_error>

#include "model/app_dirs.h"
#include "platform/process.h"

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

void XrayManager::startBackgroundTasks() {
  // PENDING(cleanupOldBinaries): remove old core binaries in exeDir (and appDir when it differs).
  // PENDING(EnsureCoreBinaries): install the core binaries.
  // PENDING(FetchServers): with a key, download the subscription, tell the page, then probe.
  // PENDING(updatePingsAsync): without a key, only probe.
  // PENDING(periodic task): probe every 60 s, refresh the subscription every 30 minutes.
}

std::shared_ptr<XrayManager> NewXrayManager() {
  std::shared_ptr<XrayManager> m(new XrayManager());
  const fs::path appDir = EnsureSafeEnvironment();
  m->appDir = appDir;
  m->appDataDir = appDir;
  m->exeDir = executableDir(appDir);
  m->xrayBinPath = m->exeDir / "xray.exe";
  std::error_code ec;
  if (!fs::exists(m->xrayBinPath, ec) && !platform::isUserAnAdmin()) m->xrayBinPath = appDir / "xray.exe";
  m->lastSpeedSample = std::chrono::system_clock::now();
  m->settings = createdSettings();
  m->subInfo = initialSubInfo();
  m->servers = XrayManager::GetDefaultServers();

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
  // PENDING(EnableKillSwitchIsolationWithServers), PENDING(DisableKillSwitchIsolation),
  // PENDING(DisableEmergencyWanBlockOnly), PENDING(triggerSmartFailover),
  // PENDING(ShowTrayNotification): installed into m->connectionHooks once they exist.
  m->startBackgroundTasks();
  {
    std::unique_lock lock(m->ipMu);
    m->cachedLiveIP = placeholderLiveIP();
  }
  // PENDING(refreshLiveIPAsync), PENDING(sendAnonymousPing): background tasks.
  // PENDING(loadCachedRemoteSmartRules): load and wait; PENDING(SyncRemoteSmartRules): background task.
  return m;
}

}  // namespace tavrix
