#include "manager/xray_manager.h"

#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "model/dpapi.h"
#include "model/routing_rules.h"
#include "platform/files.h"
#include "platform/process.h"
#include "profile/build_profile.h"
#include "winnet/autostart.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// What reading "settings.json" found.
struct SettingsText {
  enum class Kind { Absent, Read, Unreadable } kind = Kind::Absent;
  std::string text;  // the file's text, or why it could not be read
};

// The temporary file an interrupted save left behind takes the real file's place.
SettingsText readInterruptedSave(const fs::path& appDir) {
  auto tmp = platform::readFile(settingsTempFilePath(appDir));
  if (!tmp || tmp->empty()) return {};
  (void)platform::replaceFile(settingsTempFilePath(appDir), settingsFilePath(appDir));
  return {SettingsText::Kind::Read, std::move(*tmp)};
}

// Reads "settings.json". A file that exists but cannot be read (another program holds it for a
// moment) is tried again a few times before it counts as unreadable.
SettingsText readSettingsText(const fs::path& appDir, const SettingsReadRetry& retry) {
  const fs::path path = settingsFilePath(appDir);
  for (int attempt = 1;; ++attempt) {
    Result<std::string> text = platform::readFile(path);
    if (text) return {SettingsText::Kind::Read, std::move(*text)};
    if (platform::fileKind(path) == platform::FileKind::Missing) return readInterruptedSave(appDir);
    if (attempt >= retry.attempts) return {SettingsText::Kind::Unreadable, text.error().message};
    std::this_thread::sleep_for(retry.pause);
  }
}

}  // namespace

XrayManager::~XrayManager() { shutdownForTests(); }

void XrayManager::shutdownForTests() {
  lifetime_.cancel();
  tasks_.join();
}

void XrayManager::loadSettings() {
  SettingsText read = readSettingsText(appDir, settingsReadRetry);
  if (read.kind == SettingsText::Kind::Unreadable) {
    // Saving the defaults over it would lose the user's key and choices: the file is left alone.
    settingsFileUnreadable = true;
    logf("WARN: %s could not be read (%s); running on the default settings, and the file is not saved over "
         "until the next start",
         utf8Text(settingsFilePath(appDir)).c_str(), read.text.c_str());
    return;
  }
  if (read.kind == SettingsText::Kind::Absent) return;
  if (auto doc = parseJson(read.text)) {
    decodeSettingsOver(*doc, settings);
  }
  if (!trimView(settings.CustomJson).empty()) settings.CustomJson = cleanRemarksInRulesJson(settings.CustomJson);
  if (settings.SelectedServer < 0) settings.SelectedServer = 0;
  settings.RoutingMode = normalizeRoutingMode(settings.RoutingMode);
  if (startsWith(settings.SubURL, kDpapiPrefix)) {
    storedKey.protectedText = settings.SubURL;
    auto clear = decryptDPAPI(settings.SubURL);
    if (clear) {
      settings.SubURL = std::move(*clear);
      storedKey.clear = settings.SubURL;
    } else {
      // The protected key stays in the file: it may read again on this machine later (a profile
      // that loads late) and the user never loses it to a save.
      logEvent("WARN: DPAPI decryption of SubURL failed (possible machine migration): %s",
               clear.error().message.c_str());
      // No session log is open this early; the process log keeps the trace.
      logf("WARN: DPAPI decryption of SubURL failed (possible machine migration): %s; the protected key is kept",
           clear.error().message.c_str());
      settings.SubURL.clear();
      storedKey.clear.reset();
    }
  }
}

std::string XrayManager::subscriptionKeyForFileLocked() {
  const std::string& key = settings.SubURL;
  // No key in memory: the file keeps the one it holds (one this machine could not read back);
  // forgetSubscriptionKeyLocked is how the user's clearing removes it.
  if (key.empty()) return storedKey.protectedText;
  if (startsWith(key, kDpapiPrefix)) return key;
  if (storedKey.clear == key) return storedKey.protectedText;
  auto protectedKey = encryptDPAPI(key);
  if (!protectedKey || !protectedKey->starts_with(kDpapiPrefix)) {
    // The key is never written in clear text: the new one stays in memory for this session, and
    // the file keeps the key it held.
    logf("WARN: subscription key not saved, protecting it failed: %s",
         protectedKey ? "data protection is unavailable" : protectedKey.error().message.c_str());
    return storedKey.protectedText;
  }
  storedKey = StoredSubscriptionKey{.protectedText = std::move(*protectedKey), .clear = key};
  return storedKey.protectedText;
}

void XrayManager::forgetSubscriptionKeyLocked() {
  settings.SubURL.clear();
  storedKey = {};
}

void XrayManager::saveSettings() {
  if (settingsFileUnreadable) {
    logf("WARN: settings not saved: %s could not be read at start and is left as it is",
         utf8Text(settingsFilePath(appDir)).c_str());
    return;
  }
  AppSettings copy = settings;
  copy.SubURL = subscriptionKeyForFileLocked();
  std::string text;
  try {
    text = toIndentedJson(settingsToJson(copy));
  } catch (const std::exception& e) {
    logf("WARN: settings not saved, encoding failed: %s", e.what());
    return;
  }
  if (auto written = platform::writeFileAtomic(settingsFilePath(appDir), text); !written) {
    logf("WARN: settings not saved: %s", written.error().message.c_str());
  }
}

AppSettings XrayManager::GetSettings() {
  std::lock_guard lock(mu);
  return settings;
}

SettingsActions XrayManager::UpdateSettings(AppSettings next) {
  SettingsActions actions;
  std::vector<std::string> serverIPs;  // kept reachable when the kill switch is armed
  {
    std::lock_guard lock(mu);
    next = carryOverSettings(settings, std::move(next));
    actions = decideSettingsActions(settings, next, isRunning);
    if (actions.killSwitch == KillSwitchAction::Enable) serverIPs = getServerIPsLocked();
    settings = std::move(next);
    saveSettings();
  }
  runSettingsActions(actions, std::move(serverIPs));
  return actions;
}

void XrayManager::armKillSwitch(const std::vector<std::string>& serverIPs) {
  if (!connectionHooks.enableKillSwitchIsolation) return;
  std::lock_guard block(wanBlockMu);
  connectionHooks.enableKillSwitchIsolation(serverIPs);
}

bool XrayManager::liftWanBlockIfCurrent(std::uint64_t generation, const std::shared_ptr<CoreProcess>& core) {
  if (!connectionHooks.disableEmergencyWanBlockOnly) return false;
  std::lock_guard block(wanBlockMu);
  {
    std::lock_guard lock(mu);
    if (connectGen != generation || (core && cmd != core)) {
      logEvent("WAN block kept: the connection that would lift it has ended");
      return false;
    }
  }
  connectionHooks.disableEmergencyWanBlockOnly();
  return true;
}

void XrayManager::followKillSwitchSetting(bool armed, const std::vector<std::string>& serverIPs) {
  // Quick changes start tasks that may run in any order: each applies its change only while the
  // setting still says so, one at a time, so the last one to run leaves the setting's state.
  std::lock_guard order(killSwitchFollowMu_);
  {
    std::lock_guard lock(mu);
    if (settings.KillSwitch != armed) return;
  }
  if (armed) armKillSwitch(serverIPs);
  if (!armed && connectionHooks.disableKillSwitchIsolation) connectionHooks.disableKillSwitchIsolation();
}

void XrayManager::runSettingsActions(const SettingsActions& actions, std::vector<std::string> serverIPs) {
  switch (actions.autoStart) {
    case AutoStartAction::Enable:
    case AutoStartAction::Disable:
      tasks_.go("SetAutoStart", [enable = actions.autoStart == AutoStartAction::Enable] {
        if (auto set = SetAutoStart(enable); !set) logf("SetAutoStart failed: %s", set.error().message.c_str());
      });
      break;
    case AutoStartAction::EnsureOn:
      tasks_.go("EnsureAutoStartHealth", [] { EnsureAutoStartHealth(true); });
      break;
    case AutoStartAction::None:
      break;
  }
  switch (actions.killSwitch) {
    case KillSwitchAction::Enable:
      tasks_.go("EnableKillSwitchIsolationWithServers",
                [this, ips = std::move(serverIPs)] { followKillSwitchSetting(true, ips); });
      break;
    case KillSwitchAction::Disable:
      tasks_.go("DisableKillSwitchIsolation", [this] { followKillSwitchSetting(false, {}); });
      break;
    case KillSwitchAction::None:
      break;
  }
  if (actions.hotReload) startHotReloadTask();
}

void XrayManager::startHotReloadTask() {
  tasks_.go("HotReloadRouting", [this] {
    if (!connectionHooks.hotReloadRouting) return;
    if (auto reloaded = connectionHooks.hotReloadRouting(); !reloaded) {
      logf("HotReloadRouting failed: %s", reloaded.error().message.c_str());
    }
  });
}

int XrayManager::currentServerIndexLocked() const {
  if (inFallbackMode && fallbackServerIndex >= 0) return fallbackServerIndex;
  const std::int64_t selected = settings.SelectedServer;
  // A stored value beyond int names no row either way.
  return selected >= INT_MIN && selected <= INT_MAX ? static_cast<int>(selected) : INT_MAX;
}

DirectProbeTargets defaultDirectProbeTargets() {
  const BuildProfile& profile = buildProfile();
  DirectProbeTargets targets;
  for (std::string_view domain : {profile.yandexShortDomain, profile.vkMainDomain}) {
    targets.urls.push_back("http://" + std::string(domain) + "/");
  }
  return targets;
}

TunnelChecks defaultTunnelChecks() {
  TunnelChecks checks;
  for (std::string_view url : buildProfile().connectivityCheckUrls) checks.urls.emplace_back(url);
  checks.proxy = "http://" + std::string(kCoreHttpAddress);
  return checks;
}

}  // namespace tavrix
