#include "manager/xray_manager.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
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

// The "subUrl" member's text in a file that is not valid JSON (a hand edit saved in another code
// page, a file cut short): the first `"subUrl"`, a colon and a string of printable ASCII, as every
// key and its protected form are. nullopt when no such member can be found.
std::optional<std::string> scanForKeyMember(std::string_view text) {
  constexpr std::string_view kMember = "\"subUrl\"";
  constexpr std::size_t kMaxKey = 16 * 1024;
  const std::size_t at = text.find(kMember);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kMember.size();
  const auto skipSpace = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  skipSpace();
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  skipSpace();
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  std::string key;
  for (++i; i < text.size() && key.size() <= kMaxKey; ++i) {
    char c = text[i];
    if (c == '"') return key.empty() ? std::nullopt : std::optional<std::string>(std::move(key));
    if (c == '\\') {
      if (++i >= text.size() || (text[i] != '"' && text[i] != '\\' && text[i] != '/')) return std::nullopt;
      c = text[i];
    }
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    key.push_back(c);
  }
  return std::nullopt;
}

// Keeps the file that could not be read beside it, as "settings.json.unreadable-<unix seconds>"
// (owner only: it may hold the key), before anything is saved over it.
Result<fs::path> keepUnreadableCopy(const fs::path& file, std::string_view text) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path copy = platform::withSuffix(file, ".unreadable-" + std::to_string(seconds));
  if (Result<void> written = platform::writeFileAtomic(copy, text, platform::FilePermissions::ownerOnly()); !written) {
    return std::unexpected(written.error());
  }
  return copy;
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
  auto doc = parseJson(read.text);
  if (doc && doc->is_object()) {
    decodeSettingsOver(*doc, settings);
  } else {
    recoverFromMalformedSettings(read.text);
  }
  if (!trimView(settings.CustomJson).empty()) settings.CustomJson = cleanRemarksInRulesJson(settings.CustomJson);
  if (settings.SelectedServer < 0) settings.SelectedServer = 0;
  settings.RoutingMode = normalizeRoutingMode(settings.RoutingMode);
  adoptStoredKey();
}

void XrayManager::recoverFromMalformedSettings(std::string_view text) {
  const fs::path file = settingsFilePath(appDir);
  Result<fs::path> copy = keepUnreadableCopy(file, text);
  if (!copy) {
    settingsFileUnreadable = true;
    logf("WARN: %s is not valid JSON and no copy of it could be kept (%s); running on the default settings, and "
         "the file is not saved over until the next start",
         utf8Text(file).c_str(), copy.error().message.c_str());
    return;
  }
  std::optional<std::string> key = scanForKeyMember(text);
  logf("WARN: %s is not valid JSON; it is kept as %s, the settings start from their defaults%s", utf8Text(file).c_str(),
       utf8Text(copy->filename()).c_str(), key ? " and the key found in it is kept" : " (no key found in it)");
  if (key) settings.SubURL = std::move(*key);
}

void XrayManager::adoptStoredKey() {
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
    actions = commitSettingsLocked(std::move(next), serverIPs);
  }
  runSettingsActions(actions, std::move(serverIPs));
  return actions;
}

Result<SettingsActions> XrayManager::MergeSettings(const Json& changes) {
  SettingsActions actions;
  std::vector<std::string> serverIPs;
  {
    std::lock_guard lock(mu);
    AppSettings next = settings;
    if (const std::vector<std::string> wrong = decodeSettingsOver(changes, next); !wrong.empty()) {
      return fail(join(wrong, "; "));
    }
    actions = commitSettingsLocked(std::move(next), serverIPs);
  }
  runSettingsActions(actions, std::move(serverIPs));
  return actions;
}

SettingsActions XrayManager::commitSettingsLocked(AppSettings next, std::vector<std::string>& serverIPs) {
  next = carryOverSettings(settings, std::move(next));
  const SettingsActions actions = decideSettingsActions(settings, next, isRunning);
  if (actions.killSwitch == KillSwitchAction::Enable) serverIPs = getServerIPsLocked();
  settings = std::move(next);
  saveSettings();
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
