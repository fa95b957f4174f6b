#include "manager/xray_manager.h"

#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "model/dpapi.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// Reads "settings.json", or the temporary file an interrupted save left behind (which then
// takes the real file's place).
std::optional<std::string> readSettingsText(const fs::path& appDir) {
  if (auto text = platform::readFile(settingsFilePath(appDir))) return std::move(*text);
  auto tmp = platform::readFile(settingsTempFilePath(appDir));
  if (!tmp || tmp->empty()) return std::nullopt;
  (void)platform::replaceFile(settingsTempFilePath(appDir), settingsFilePath(appDir));
  return std::move(*tmp);
}

}  // namespace

XrayManager::~XrayManager() { shutdownForTests(); }

void XrayManager::shutdownForTests() {
  lifetime_.cancel();
  tasks_.join();
}

void XrayManager::loadSettings() {
  auto text = readSettingsText(appDir);
  if (!text) return;
  if (auto doc = parseJson(*text)) {
    decodeSettingsOver(*doc, settings);
  }
  // PENDING(cleanRemarksInRulesJson): clean a non-blank CustomJson of its remarks.
  if (settings.SelectedServer < 0) settings.SelectedServer = 0;
  settings.RoutingMode = normalizeRoutingMode(settings.RoutingMode);
  if (startsWith(settings.SubURL, kDpapiPrefix)) {
    auto clear = decryptDPAPI(settings.SubURL);
    if (clear) {
      settings.SubURL = std::move(*clear);
    } else {
      logEvent("WARN: DPAPI decryption of SubURL failed (possible machine migration): %s",
               clear.error().message.c_str());
      // No session log is open this early; the process log keeps the trace.
      logf("WARN: DPAPI decryption of SubURL failed (possible machine migration): %s",
           clear.error().message.c_str());
      settings.SubURL.clear();
    }
  }
}

void XrayManager::saveSettings() {
  AppSettings copy = settings;
  if (!copy.SubURL.empty() && !startsWith(copy.SubURL, kDpapiPrefix)) {
    auto protectedKey = encryptDPAPI(copy.SubURL);
    if (protectedKey) {
      copy.SubURL = std::move(*protectedKey);
    } else {
      // The key is never written in clear text: it stays in memory for this session only.
      logf("WARN: subscription key not saved, protecting it failed: %s", protectedKey.error().message.c_str());
      copy.SubURL.clear();
    }
  }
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
  {
    std::lock_guard lock(mu);
    next = carryOverSettings(settings, std::move(next));
    actions = decideSettingsActions(settings, next, isRunning);
    // PENDING(getServerIPsLocked): take the server addresses for the kill switch here, under mu.
    settings = std::move(next);
    saveSettings();
  }
  runSettingsActions(actions);
  return actions;
}

void XrayManager::runSettingsActions(const SettingsActions& actions) {
  switch (actions.autoStart) {
    case AutoStartAction::Enable:
    case AutoStartAction::Disable:
      // PENDING(SetAutoStart): background task with the new value.
      break;
    case AutoStartAction::EnsureOn:
      // PENDING(EnsureAutoStartHealth): background task that re-creates a missing logon task.
      break;
    case AutoStartAction::None:
      break;
  }
  switch (actions.killSwitch) {
    case KillSwitchAction::Enable:
      // PENDING(EnableKillSwitchIsolationWithServers): background task with the server addresses.
      break;
    case KillSwitchAction::Disable:
      // PENDING(DisableKillSwitchIsolation): background task.
      break;
    case KillSwitchAction::None:
      break;
  }
  if (actions.hotReload) {
    // PENDING(HotReloadRouting): background task.
  }
}

}  // namespace tavrix
