#include "model/settings.h"

#include <array>
#include <variant>

#include "platform/files.h"
#include "common/text.h"
#include "profile/build_profile.h"

namespace tavrix {

std::filesystem::path settingsFilePath(const std::filesystem::path& appDir) { return appDir / "settings.json"; }
std::filesystem::path settingsTempFilePath(const std::filesystem::path& appDir) {
  return platform::withSuffix(settingsFilePath(appDir), ".tmp");
}

namespace {

using FieldPtr = std::variant<std::string AppSettings::*, bool AppSettings::*, std::int64_t AppSettings::*,
                              std::uint64_t AppSettings::*, std::vector<std::string> AppSettings::*>;

struct FieldSpec {
  std::string_view key;
  FieldPtr field;
};

// The one description of the file: key names and order.
const std::array<FieldSpec, 32> kFields{{
    {"subUrl", &AppSettings::SubURL},
    {"selectedServer", &AppSettings::SelectedServer},
    {"autoStart", &AppSettings::AutoStart},
    {"autoConnect", &AppSettings::AutoConnect},
    {"autoUpdate", &AppSettings::AutoUpdate},
    {"minimizeToTray", &AppSettings::MinimizeToTray},
    {"antiDpi", &AppSettings::AntiDpi},
    {"blockIpv6", &AppSettings::BlockIPv6},
    {"routingMode", &AppSettings::RoutingMode},
    {"domainStrategy", &AppSettings::DomainStrategy},
    {"customDirect", &AppSettings::CustomDirect},
    {"customProxy", &AppSettings::CustomProxy},
    {"customBlock", &AppSettings::CustomBlock},
    {"customJson", &AppSettings::CustomJson},
    {"skippedVersion", &AppSettings::SkippedVersion},
    {"killSwitch", &AppSettings::KillSwitch},
    {"splitTunneling", &AppSettings::SplitTunneling},
    {"splitMode", &AppSettings::SplitMode},
    {"splitApps", &AppSettings::SplitApps},
    {"discordDirect", &AppSettings::DiscordDirect},
    {"dohDns", &AppSettings::DohDNS},
    {"mtuOptimization", &AppSettings::MtuOptimization},
    {"bypassLan", &AppSettings::BypassLAN},
    {"tunMode", &AppSettings::TunMode},
    {"sniMode", &AppSettings::SniMode},
    {"customSni", &AppSettings::CustomSni},
    {"anonInstallId", &AppSettings::AnonInstallID},
    {"lastPingTs", &AppSettings::LastPingTS},
    {"monthlyMonth", &AppSettings::MonthlyMonth},
    {"monthlyBytesDown", &AppSettings::MonthlyBytesDown},
    {"monthlyBytesUp", &AppSettings::MonthlyBytesUp},
    {"fontSize", &AppSettings::FontSize},
}};

std::string joinLines(std::initializer_list<std::string> lines) { return join(std::vector<std::string>(lines), "\n"); }

std::string domainEntry(std::string_view domain) { return "domain:" + std::string(domain); }

}  // namespace

AppSettings createdSettings() {
  AppSettings s;
  s.MinimizeToTray = true;
  s.AntiDpi = true;
  s.BlockIPv6 = true;
  s.MtuOptimization = true;
  s.BypassLAN = true;
  return s;
}

std::string defaultCustomDirect() {
  const auto& p = buildProfile();
  return joinLines({"geosite:category-ru", "domain:ru", "domain:рф", domainEntry(p.domesticGovServicesDomain),
                    domainEntry(p.domesticFilmServiceDomain), "geoip:ru", "geoip:private"});
}

std::string defaultCustomProxy() {
  const auto& p = buildProfile();
  return joinLines({"geosite:openai", "geosite:anthropic", domainEntry(p.aiChatDomainA), domainEntry(p.aiChatDomainB),
                    "geosite:youtube", "geosite:instagram", "geosite:twitter"});
}

std::string defaultCustomBlock() { return "geosite:category-ads-all"; }

bool isKnownRoutingMode(std::string_view mode) {
  return mode == kRoutingSmart || mode == kRoutingGlobal || mode == kRoutingCustom;
}

std::string normalizeRoutingMode(std::string_view mode) {
  return std::string(isKnownRoutingMode(mode) ? mode : kRoutingSmart);
}

void applyAfterLoadDefaults(AppSettings& s) {
  if (s.RoutingMode.empty()) s.RoutingMode = kRoutingSmart;
  if (s.DomainStrategy.empty()) s.DomainStrategy = kDefaultDomainStrategy;
  if (s.CustomDirect.empty()) s.CustomDirect = defaultCustomDirect();
  if (s.CustomProxy.empty()) s.CustomProxy = defaultCustomProxy();
  if (s.CustomBlock.empty()) s.CustomBlock = defaultCustomBlock();
  if (s.DohDNS.empty()) s.DohDNS = kDefaultDohDns;
  if (s.SniMode.empty()) s.SniMode = kDefaultSniMode;
}

OrderedJson settingsToJson(const AppSettings& s) {
  OrderedJson out = OrderedJson::object();
  for (const auto& spec : kFields) {
    std::visit(
        [&](auto member) {
          const auto& value = s.*member;
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            // An empty list is written as null, as a list that was never filled.
            out[std::string(spec.key)] = value.empty() ? OrderedJson(nullptr) : OrderedJson(value);
          } else {
            out[std::string(spec.key)] = value;
          }
        },
        spec.field);
  }
  return out;
}

std::vector<std::string> decodeSettingsOver(const Json& object, AppSettings& s) {
  std::vector<std::string> problems;
  if (!object.is_object()) {
    problems.push_back("settings must be a JSON object");
    return problems;
  }
  for (const auto& spec : kFields) {
    std::visit(
        [&](auto member) {
          if (readField(object, spec.key, s.*member) == FieldRead::WrongType) {
            problems.push_back(strf("field \"%.*s\" has the wrong type", static_cast<int>(spec.key.size()),
                                    spec.key.data()));
          }
        },
        spec.field);
  }
  return problems;
}

}  // namespace tavrix
