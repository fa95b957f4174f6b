#pragma once
// The persisted user settings and their file "settings.json".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tavrix {

// The settings file and its temporary twin in a folder.
std::filesystem::path settingsFilePath(const std::filesystem::path& appDir);
std::filesystem::path settingsTempFilePath(const std::filesystem::path& appDir);

inline constexpr std::string_view kRoutingSmart = "smart";
inline constexpr std::string_view kRoutingGlobal = "global";
inline constexpr std::string_view kRoutingCustom = "custom";
inline constexpr std::string_view kDefaultDomainStrategy = "IPIfNonMatch";
inline constexpr std::string_view kDefaultDohDns = "quad9";
inline constexpr std::string_view kDefaultSniMode = "auto";

// Field order is the order of the keys in "settings.json".
struct AppSettings {
  std::string SubURL;                    // "subUrl" (protected in the file)
  std::int64_t SelectedServer = 0;       // "selectedServer"
  bool AutoStart = false;                // "autoStart"
  bool AutoConnect = false;              // "autoConnect"
  bool AutoUpdate = false;               // "autoUpdate"
  bool MinimizeToTray = false;           // "minimizeToTray"
  bool AntiDpi = false;                  // "antiDpi"
  bool BlockIPv6 = false;                // "blockIpv6"
  std::string RoutingMode;               // "routingMode"
  std::string DomainStrategy;            // "domainStrategy"
  std::string CustomDirect;              // "customDirect"
  std::string CustomProxy;               // "customProxy"
  std::string CustomBlock;               // "customBlock"
  std::string CustomJson;                // "customJson"
  std::int64_t SkippedVersion = 0;       // "skippedVersion"
  bool KillSwitch = false;               // "killSwitch"
  bool SplitTunneling = false;           // "splitTunneling"
  std::string SplitMode;                 // "splitMode"
  std::vector<std::string> SplitApps;    // "splitApps"
  bool DiscordDirect = false;            // "discordDirect"
  std::string DohDNS;                    // "dohDns"
  bool MtuOptimization = false;          // "mtuOptimization"
  bool BypassLAN = false;                // "bypassLan"
  bool TunMode = false;                  // "tunMode"
  std::string SniMode;                   // "sniMode"
  std::string CustomSni;                 // "customSni"
  std::string AnonInstallID;             // "anonInstallId"
  std::int64_t LastPingTS = 0;           // "lastPingTs"
  std::string MonthlyMonth;              // "monthlyMonth"
  std::uint64_t MonthlyBytesDown = 0;    // "monthlyBytesDown"
  std::uint64_t MonthlyBytesUp = 0;      // "monthlyBytesUp"
  // The page's font size ("compact", "normal", "large", "xlarge"; "" until chosen). Kept here
  // because the page itself has no storage on Windows (a document from a string has no origin).
  std::string FontSize;                  // "fontSize"

  bool operator==(const AppSettings&) const = default;
};

// The values a new manager holds before "settings.json" is read.
AppSettings createdSettings();

// Default rule lists filled in after loading when the field is empty.
std::string defaultCustomDirect();
std::string defaultCustomProxy();
std::string defaultCustomBlock();

// Fills the empty fields that have an after-load default.
void applyAfterLoadDefaults(AppSettings& s);
// "smart", "global" and "custom" stay; anything else becomes "smart".
std::string normalizeRoutingMode(std::string_view mode);
bool isKnownRoutingMode(std::string_view mode);

// The 32 keys in file order.
OrderedJson settingsToJson(const AppSettings& s);
// Decodes the members of `object` over `s`. A member of the wrong type leaves its field as it
// was and is reported in the result (one message per field); the other members still decode.
std::vector<std::string> decodeSettingsOver(const Json& object, AppSettings& s);

}  // namespace tavrix
