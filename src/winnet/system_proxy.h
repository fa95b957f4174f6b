#pragma once
// The Windows system proxy (the per-user WinINet Internet options): pointing it at the core's
// local HTTP inbound with a bypass list, the ways of turning it off again (stop, forced reset,
// shut-down, clean-up after a crash), and suspending a foreign proxy while TUN mode runs.
//
// The options changed are those of the user who owns the desktop shell: the client runs elevated,
// possibly under another administrator's account, and that account's hive is not what the
// desktop user's programs read.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/core_ports.h"
#include "platform/registry.h"

namespace tavrix {

inline constexpr const char* kInternetSettingsPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The proxy server value that sends HTTP and HTTPS to the core's local HTTP inbound.
inline constexpr const char* kLocalProxyServer = "http=127.0.0.1:18809;https=127.0.0.1:18809";
static_assert(std::string_view(kLocalProxyServer).substr(5, kCoreHttpAddress.size()) == kCoreHttpAddress &&
                  std::string_view(kLocalProxyServer).substr(5 + kCoreHttpAddress.size(), 7) == ";https=" &&
                  std::string_view(kLocalProxyServer).ends_with(kCoreHttpAddress),
              "the system proxy value names the core's HTTP inbound");

// Registry access masks the operations ask for.
inline constexpr std::uint32_t kKeySetValue = 2;
inline constexpr std::uint32_t kKeyQueryAndSetValue = 3;

// Guards the suspended-foreign-proxy record. Lock order: tunAdapterMu, tunRouteMu, then this.
extern std::mutex proxySuspendMu;

// An opened Internet Settings key: the hive and the path under it.
struct InternetSettingsKey {
  platform::Hive hive = platform::Hive::CurrentUser;
  std::string path;
  std::uint32_t access = 0;

  Result<std::string> getString(std::string_view name) const;
  Result<std::uint32_t> getDword(std::string_view name) const;
  Result<void> setString(std::string_view name, std::string_view value) const;
  Result<void> setDword(std::string_view name, std::uint32_t value) const;
  Result<void> deleteValue(std::string_view name) const;
};

// The desktop user's key under HKEY_USERS, or the current user's when that user cannot be found.
Result<InternetSettingsKey> openInteractiveUserInternetSettings(std::uint32_t access);

// The bypass list: entries split at separators, cleaned, lower-cased and de-duplicated in order,
// cut before the first entry that would pass the length bound, always ending in "<local>".
std::string buildSafeProxyOverride(const std::vector<std::vector<std::string>>& lists);
// The bypass entries of the user's "direct" routing rules (one rule a line).
std::vector<std::string> directRulesBypassEntries(std::string_view rulesText);
// Local networks, always bypassed.
std::vector<std::string> localBypassEntries();
// Domestic top-level domains and services, bypassed unless the routing mode is "global".
std::vector<std::string> russiaBypassEntries();

// Tells WinINet that its settings changed and must be re-read.
void notifyWinINet();

Result<void> SetSystemProxyWithDirect(std::string_view proxyServer, bool bypassRussia, std::string_view directRules);
// Turns the proxy off unless "ProxyServer" holds another program's proxy. An error only when the
// key cannot be opened.
Result<void> ClearSystemProxy();
// Turns every proxy setting off, the automatic configuration script included.
Result<void> ForceResetSystemProxy();
// At log-off or shut-down: one read, one write, one delete, no notification.
void FastDisableProxyOnShutdown();

// A foreign proxy is switched off while TUN mode runs and put back afterwards.
void SuspendSystemProxyForTun();
void RestoreSystemProxyAfterTun();

// Boot-time clean-up of what a crashed run left behind.
void CleanupStaleSystemProxyOnBoot();
void HealLegacyCollateralDamageOnBoot();
void CleanHangingProxyFast();
void CleanHangingProxyBackground();
void CleanHangingProxyBackgroundWithKS(bool killSwitchEnabled);
bool IsKillSwitchEnabledInSettings();

}  // namespace tavrix
