// The Windows system proxy: every write to the Internet Settings key of the desktop user.
#include "winnet/system_proxy.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/json.h"
#include "common/netaddr.h"
#include "common/text.h"
#include "model/app_dirs.h"
#include "model/settings.h"
#include "platform/files.h"
#include "platform/hidden_cmd.h"
#include "platform/interactive_user.h"
#include "platform/network.h"
#include "profile/build_profile.h"
#include "winnet/dns_leak.h"
#include "winnet/kill_switch.h"

namespace tavrix {

std::mutex proxySuspendMu;

namespace {

using namespace std::chrono_literals;
using platform::Hive;

constexpr std::size_t kOverrideBudget = 1992;  // + ";<local>" keeps the value within 1999 characters
constexpr auto kLegacyRouteDeleteLimit = 500ms;

// A foreign proxy switched off for TUN mode (proxySuspendMu).
struct SuspendedProxy {
  bool proxySuspendedForTun = false;
  std::string savedProxyServer;
  std::string savedProxyOverride;
};
SuspendedProxy suspended;  // proxySuspendMu

// A SID in its string form: "S-" and then digits and dashes only, so it can only name a hive.
bool isSidText(std::string_view sid) {
  if (!startsWith(sid, "S-1-") || sid.size() > 184) return false;
  return std::all_of(sid.begin() + 2, sid.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// The client's own proxy, as the normal stop and the TUN suspension recognise it.
bool isOwnProxy(std::string_view server) {
  return containsAscii(server, portText(kCoreHttpAddress)) || containsAscii(server, portText(kCoreSocksAddress));
}

// The client's own proxy as the crash clean-ups recognise it (explicit loopback addresses only).
bool isStaleLocalProxy(std::string_view server, bool includeLegacyPort) {
  return containsAscii(server, kCoreHttpAddress) || containsAscii(server, kCoreSocksAddress) ||
         (includeLegacyPort && containsAscii(server, "127.0.0.1:28809"));
}

void deleteLegacyCaptureRoutes() {
  const std::vector<std::vector<std::string>> commands = {
      {"delete", "0.0.0.0", "10.255.199.2"},
      {"delete", "0.0.0.0", "mask", "128.0.0.0", "10.255.199.2"},
      {"delete", "128.0.0.0", "mask", "128.0.0.0", "10.255.199.2"},
  };
  for (const auto& args : commands) (void)platform::runHiddenCmd(kLegacyRouteDeleteLimit, "route", args);
}

// The shared step of the crash clean-ups: the client's own proxy, still enabled, is turned off.
void disableStaleProxy(const InternetSettingsKey& key, bool includeLegacyPort, bool emptyWhenUnreadable) {
  auto enabled = key.getDword("ProxyEnable");
  if (!enabled || *enabled != 1) return;
  auto server = key.getString("ProxyServer");
  if (!server && !emptyWhenUnreadable) return;
  if (!isStaleLocalProxy(server.value_or(std::string()), includeLegacyPort)) return;
  (void)key.setDword("ProxyEnable", 0);
  (void)key.setString("ProxyServer", "");
  notifyWinINet();
}

}  // namespace

// --- the key ---

Result<std::string> InternetSettingsKey::getString(std::string_view name) const {
  return platform::regGetString(hive, path, name);
}
Result<std::uint32_t> InternetSettingsKey::getDword(std::string_view name) const {
  return platform::regGetDword(hive, path, name);
}
Result<void> InternetSettingsKey::setString(std::string_view name, std::string_view value) const {
  return platform::regSetString(hive, path, name, value);
}
Result<void> InternetSettingsKey::setDword(std::string_view name, std::uint32_t value) const {
  return platform::regSetDword(hive, path, name, value);
}
Result<void> InternetSettingsKey::deleteValue(std::string_view name) const {
  return platform::regDeleteValue(hive, path, name);
}

Result<InternetSettingsKey> openInteractiveUserInternetSettings(std::uint32_t access) {
  if (auto sid = platform::interactiveUserSid(); sid && isSidText(*sid)) {
    InternetSettingsKey key{Hive::Users, *sid + "\\" + kInternetSettingsPath, access};
    if (platform::regKeyExists(key.hive, key.path)) return key;
  }
  InternetSettingsKey key{Hive::CurrentUser, kInternetSettingsPath, access};
  if (platform::regKeyExists(key.hive, key.path)) return key;
  return fail(strf("cannot open the Internet options (HKCU\\%s): the key does not exist; the system proxy "
                   "settings were left unchanged",
                   kInternetSettingsPath));
}

// --- the bypass list ---

std::vector<std::string> localBypassEntries() {
  std::vector<std::string> out{"localhost", "127.0.0.1", "10.*"};
  for (int octet = 16; octet <= 31; ++octet) out.push_back(strf("172.%d.*", octet));
  out.push_back("192.168.*");
  return out;
}

std::vector<std::string> russiaBypassEntries() {
  std::vector<std::string> out{"*.ru", "*.xn--p1ai", "*.su"};
  for (std::string_view pattern : buildProfile().russiaBypassPatterns) out.emplace_back(pattern);
  return out;
}

std::vector<std::string> directRulesBypassEntries(std::string_view rulesText) {
  std::vector<std::string> out;
  for (const auto& rawLine : split(rulesText, '\n')) {
    std::string rule = trim(rawLine);
    if (rule.empty() || containsAscii(rule, "geoip:") || startsWith(rule, "#")) continue;
    for (std::string_view prefix : {"domain:", "geosite:", "full:", "regexp:"}) {
      if (startsWith(rule, prefix) && rule.size() > prefix.size()) rule.erase(0, prefix.size());
    }
    if (rule.empty() || containsAscii(rule, ":")) continue;
    const bool asIs = startsWith(rule, "*") || containsAscii(rule, "/") || parseIp(rule).has_value();
    if (asIs) {
      out.push_back(rule);
    } else {
      out.push_back("*." + rule);
      out.push_back(rule);
    }
  }
  return out;
}

std::string buildSafeProxyOverride(const std::vector<std::vector<std::string>>& lists) {
  constexpr std::string_view kQuoteLike = "\"'` \t\r\n";
  std::vector<std::string> taken;
  std::set<std::string> seen;
  std::size_t used = 0;
  bool full = false;
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      std::size_t start = 0;
      while (!full && start <= entry.size()) {
        const std::size_t end = entry.find_first_of("\n\r;,", start);
        const std::string_view raw =
            std::string_view(entry).substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? entry.size() + 1 : end + 1;
        if (raw.empty()) continue;
        std::string field = toLowerAscii(trimView(raw));
        const auto first = field.find_first_not_of(kQuoteLike);
        if (first == std::string::npos) continue;
        field = field.substr(first, field.find_last_not_of(kQuoteLike) - first + 1);
        if (field.empty() || field == "<local>" || seen.contains(field)) continue;
        if (used + field.size() + 1 > kOverrideBudget) {
          full = true;
          break;
        }
        used += field.size() + 1;
        seen.insert(field);
        taken.push_back(std::move(field));
      }
      if (full) break;
    }
    if (full) break;
  }
  taken.emplace_back("<local>");
  return join(taken, ";");
}

void notifyWinINet() {
  (void)platform::internetSetOptionNull(platform::kInternetOptionSettingsChanged);
  (void)platform::internetSetOptionNull(platform::kInternetOptionRefresh);
}

// --- on and off ---

Result<void> SetSystemProxyWithDirect(std::string_view proxyServer, bool bypassRussia, std::string_view directRules) {
  // Query access as well: a failed write puts back what was there, so nothing stays half-changed.
  auto key = openInteractiveUserInternetSettings(kKeyQueryAndSetValue);
  if (!key) return std::unexpected(key.error());
  const auto previousEnable = key->getDword("ProxyEnable");
  if (auto written = key->setDword("ProxyEnable", 1); !written) {
    return fail("cannot turn the system proxy on (ProxyEnable): " + written.error().message);
  }
  std::string server(proxyServer);
  if (server.empty() || server == kCoreHttpAddress) server = kLocalProxyServer;
  if (auto written = key->setString("ProxyServer", server); !written) {
    if (previousEnable) {
      (void)key->setDword("ProxyEnable", *previousEnable);
    } else {
      (void)key->deleteValue("ProxyEnable");
    }
    return fail("cannot set the system proxy server (ProxyServer); the previous proxy setting was kept: " +
                written.error().message);
  }
  std::vector<std::vector<std::string>> lists{localBypassEntries()};
  lists.push_back(bypassRussia ? russiaBypassEntries() : std::vector<std::string>{});
  lists.push_back(directRulesBypassEntries(directRules));
  (void)key->setString("ProxyOverride", buildSafeProxyOverride(lists));
  notifyWinINet();
  return ok();
}

Result<void> ClearSystemProxy() {
  auto key = openInteractiveUserInternetSettings(kKeyQueryAndSetValue);
  if (!key) return std::unexpected(key.error());
  auto server = key->getString("ProxyServer");
  if (server && !server->empty() && !isOwnProxy(*server)) return ok();  // another program's proxy
  (void)key->setDword("ProxyEnable", 0);
  (void)key->setString("ProxyServer", "");
  notifyWinINet();
  return ok();
}

Result<void> ForceResetSystemProxy() {
  auto key = openInteractiveUserInternetSettings(kKeyQueryAndSetValue);
  if (!key) return std::unexpected(key.error());
  (void)key->setDword("ProxyEnable", 0);
  (void)key->setString("ProxyServer", "");
  (void)key->deleteValue("AutoConfigURL");
  (void)key->setString("ProxyOverride", "");
  notifyWinINet();
  return ok();
}

void FastDisableProxyOnShutdown() {
  auto key = openInteractiveUserInternetSettings(kKeyQueryAndSetValue);
  if (!key) return;
  auto server = key->getString("ProxyServer");
  if (!server || !isOwnProxy(*server)) return;
  (void)key->setDword("ProxyEnable", 0);
  (void)key->deleteValue("ProxyServer");
}

// --- TUN mode ---

void SuspendSystemProxyForTun() {
  std::lock_guard lock(proxySuspendMu);
  auto key = openInteractiveUserInternetSettings(kKeyQueryAndSetValue);
  if (!key) return;
  auto enabled = key->getDword("ProxyEnable");
  auto server = key->getString("ProxyServer");
  if (!enabled || *enabled != 1 || !server || server->empty()) return;
  if (!isOwnProxy(*server)) {
    suspended.proxySuspendedForTun = true;
    suspended.savedProxyServer = *server;
    if (auto bypass = key->getString("ProxyOverride")) suspended.savedProxyOverride = *bypass;
  }
  (void)key->setDword("ProxyEnable", 0);
  notifyWinINet();
}

void RestoreSystemProxyAfterTun() {
  std::lock_guard lock(proxySuspendMu);
  if (!suspended.proxySuspendedForTun) return;
  auto key = openInteractiveUserInternetSettings(kKeyQueryAndSetValue);
  if (!key) return;  // the record stays; a later call tries again
  if (!suspended.savedProxyServer.empty()) {
    (void)key->setString("ProxyServer", suspended.savedProxyServer);
    if (!suspended.savedProxyOverride.empty()) (void)key->setString("ProxyOverride", suspended.savedProxyOverride);
    (void)key->setDword("ProxyEnable", 1);
    notifyWinINet();
  }
  suspended = SuspendedProxy{};
}

// --- boot clean-up ---

void HealLegacyCollateralDamageOnBoot() { deleteLegacyCaptureRoutes(); }

void CleanupStaleSystemProxyOnBoot() {
  HealLegacyCollateralDamageOnBoot();
  auto key = openInteractiveUserInternetSettings(kKeyQueryAndSetValue);
  if (!key) return;
  disableStaleProxy(*key, false, false);
  // The IPv6 leak protection of a crashed run is undone here.
  DisableIPv6LeakProtection();
}

void CleanHangingProxyFast() {
  auto key = openInteractiveUserInternetSettings(kKeyQueryAndSetValue);
  if (!key) return;
  disableStaleProxy(*key, true, true);
}

bool IsKillSwitchEnabledInSettings() {
  auto text = platform::readFile(settingsFilePath(GetSafeAppDir()));
  if (!text) return false;
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("killSwitch");
  if (it == parsed->end()) return false;
  return it->is_boolean() && it->get<bool>();
}

void CleanHangingProxyBackground() { CleanHangingProxyBackgroundWithKS(IsKillSwitchEnabledInSettings()); }

void CleanHangingProxyBackgroundWithKS(bool killSwitchEnabled) {
  deleteLegacyCaptureRoutes();
  if (killSwitchEnabled) {
    EnableKillSwitchIsolationWithServers({});
  } else {
    DisableKillSwitchIsolation();
  }
}

}  // namespace tavrix
