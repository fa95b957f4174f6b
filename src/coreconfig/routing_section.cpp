#include "coreconfig/routing_section.h"

#include <array>
#include <initializer_list>
#include <set>

#include "common/netaddr.h"
#include "common/text.h"
#include "coreconfig/core_config.h"
#include "coreconfig/dns_section.h"
#include "coreconfig/rule_entries.h"
#include "profile/build_profile.h"
#include "profile/domain_lists.h"

namespace tavrix {

namespace {

using Strings = std::vector<std::string>;

// ---- Fixed address lists ----

const Strings kTunDnsAddresses = {"10.255.199.2", "fd00:1::2"};
const Strings kLanRanges = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16"};
const Strings kLocalBroadcastRanges = {"192.168.137.0/24", "224.0.0.0/4", "239.0.0.0/8", "255.255.255.255/32"};
const Strings kGameRanges = {"216.120.180.0/23", "80.93.214.0/24",   "87.120.167.0/24",   "92.38.152.0/24",
                             "155.133.224.0/19", "162.254.192.0/21", "185.25.180.0/22",   "146.66.152.0/21"};
const Strings kRiotRanges = {"43.229.64.0/22",   "45.7.36.0/22",     "45.250.208.0/22",  "103.219.128.0/22",
                             "103.240.224.0/22", "104.160.128.0/19", "138.0.12.0/22",    "151.106.246.0/23",
                             "151.106.248.0/22", "151.106.252.0/23", "151.106.254.0/24", "162.249.72.0/21",
                             "185.40.64.0/22",   "192.64.168.0/21",  "192.207.0.0/24"};
const Strings kDiscordVoiceRanges = {"66.22.192.0/18",   "162.159.128.0/18", "104.16.0.0/12",   "172.64.0.0/13",
                                     "185.179.200.0/22", "213.163.64.0/18",  "84.22.96.0/19",   "37.244.0.0/18",
                                     "162.244.52.0/22",  "195.181.160.0/19", "146.70.0.0/16",   "152.89.0.0/16",
                                     "35.184.0.0/13",    "35.192.0.0/12",    "35.208.0.0/12"};
const Strings kDomesticRanges = {"geoip:ru", "91.221.198.0/23", "91.236.48.0/22", "176.105.166.0/24",
                                 "192.162.112.0/22"};

const Strings kRemoteDesktopProcesses = {
    "parsecd.exe",    "pservice.exe",  "parsec.exe",       "rustdesk.exe",     "AnyDesk.exe",
    "anydesk.exe",    "TeamViewer.exe", "teamviewer.exe",  "TeamViewer_Service.exe", "teamviewer_service.exe",
    "tv_w32.exe",     "tv_x64.exe",    "Moonlight.exe",    "moonlight.exe",    "sunshine.exe",
    "Radmin.exe",     "radmin.exe",    "rserver3.exe",     "RvControlSvc.exe", "RvGui.exe",
    "SRClient.exe",   "srclient.exe",  "SRStreamer.exe",   "srstreamer.exe",   "SRService.exe",
    "srservice.exe",  "nxplayer.exe",  "nxserver.exe",     "nxnode.exe",       "vncviewer.exe",
    "vncserver.exe",  "tvnserver.exe", "tvnviewer.exe",    "winvnc.exe",       "AeroAdmin.exe",
    "aeroadmin.exe",  "AA_v3.exe",     "ROMServer.exe",    "ROMViewer.exe",    "aspia_client.exe",
    "aspia_host.exe", "rudesktop.exe", "hoptodesk.exe"};
const Strings kTelegramProcesses = {"telegram.exe", "ayugram.exe", "64gram.exe", "telegram-desktop.exe"};

constexpr const char* kCatchAllNetwork = "tcp,udp";
constexpr const char* kVoicePorts = "3478,5349,19294-19344,50000-65535";

// ---- Domain lists of the service block ----

Strings concat(std::initializer_list<const Strings*> parts) {
  Strings out;
  for (const Strings* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

Strings remoteDesktopDomains() {
  const DomainLists& l = domainLists();
  return concat({&l.remoteDesktopServiceDomains, &l.remoteDesktopVendorDomains});
}

Strings domesticEssentials() {
  const DomainLists& l = domainLists();
  const Strings geodata = {"geosite:category-gov-ru", "geosite:yandex", "geosite:mailru",
                           "geosite:avito",           "geosite:ozon",   "geosite:wildberries"};
  return concat({&geodata, &l.essentialBankDomains, &l.essentialGovernmentDomains, &l.essentialStaticHosts});
}

Strings riotGamesDomains() {
  const Strings geodata = {"geosite:riot"};
  return concat({&geodata, &domainLists().riotGamesDomains});
}

Strings proxiedServiceDomains() {
  const DomainLists& l = domainLists();
  const Strings discordGeodata = {"geosite:discord"};
  const Strings attachments = {"keyword:discord-attachments"};
  const Strings telegramGeodata = {"geosite:telegram"};
  return concat({&l.steamDomains, &discordGeodata, &l.discordDomains, &attachments, &telegramGeodata,
                 &l.telegramDomains});
}

// ---- Rule helpers ----

Json rule(const char* outboundTag) { return Json{{"type", "field"}, {"outboundTag", outboundTag}}; }

Json withList(Json r, const char* key, const Strings& values) {
  r[key] = values;
  return r;
}

Json withText(Json r, const char* key, const char* value) {
  r[key] = value;
  return r;
}

Strings normalizedDomains(const Strings& domains) {
  Strings out;
  for (const std::string& domain : domains) {
    std::string normalized = normalizeRoutingDomain(domain);
    if (!normalized.empty()) out.push_back(std::move(normalized));
  }
  return out;
}

// "127.0.0.0/8", then the LAN ranges when they bypass the tunnel.
Strings loopbackAndLan(bool bypassLan) {
  Strings out = {"127.0.0.0/8"};
  if (bypassLan) out.insert(out.end(), kLanRanges.begin(), kLanRanges.end());
  return out;
}

bool splitIncludeMode(const AppSettings& s) {
  return s.SplitTunneling && s.SplitMode == "include" && !s.SplitApps.empty();
}

// The file name the user typed: quotes and blanks around it and any folders before it removed.
std::string typedProcessName(const std::string& raw) {
  std::string_view name = trimView(raw);
  constexpr std::string_view kStrip = "\"'` \t\r\n";
  const std::size_t first = name.find_first_not_of(kStrip);
  if (first == std::string_view::npos) return "";
  name = name.substr(first, name.find_last_not_of(kStrip) - first + 1);
  // The last path element, with either separator.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return std::string(name);
}

std::string cleanProcessName(const std::string& raw) { return toLowerAscii(typedProcessName(raw)); }

// Windows names files without regard to case, while the core compares program names exactly: a
// program whose name mixes cases ("WhatsApp.exe", "qBittorrent.exe") is matched by the name as the
// user wrote it, with and without ".exe" in whatever case the user gave.
void insertTypedForms(std::set<std::string>& out, const std::string& raw) {
  const std::string typed = typedProcessName(raw);
  const bool hasExe = endsWith(toLowerAscii(typed), ".exe");
  const std::string stem = hasExe ? typed.substr(0, typed.size() - 4) : typed;
  if (stem.empty() || stem == ".") return;
  out.insert(stem);
  out.insert(stem + ".exe");
}

std::string capitalised(std::string name) {
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

struct ProcessFamily {
  std::initializer_list<const char*> markers;
  std::initializer_list<const char*> members;
};

const ProcessFamily kFamilies[] = {
    {{"steam"}, {"steam.exe", "Steam.exe", "steamwebhelper.exe", "steamservice.exe", "cs2.exe", "dota2.exe"}},
    {{"telegram"}, {"telegram.exe", "Telegram.exe", "ayugram.exe", "64gram.exe", "telegram-desktop"}},
    {{"sber", "sbol"}, {"sberbank.exe", "Sberbank.exe", "sbol.exe"}},
    {{"vk"}, {"vk.exe", "VK.exe", "vkclient.exe"}},
    {{"2gis", "dgis"}, {"2gis.exe", "2GIS.exe", "dgis.exe"}},
    {{"chrome"}, {"chrome.exe", "Chrome.exe"}},
    {{"firefox"}, {"firefox.exe"}},
    {{"msedge", "edge"}, {"msedge.exe"}},
    {{"spotify"}, {"spotify.exe", "Spotify.exe"}},
    {{"discord"}, {"discord.exe", "Discord.exe", "discordcanary.exe", "discordptb.exe"}},
};

// ---- User and remote rules ----

std::string compactJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The list members of a user rule: how a dropped entry is named in the session log, and the check
// of an entry beyond being a text (none for program names and protocols).
struct UserRuleList {
  const char* key;
  const char* label;
  std::optional<std::string> (*entryError)(std::string_view);
};
constexpr UserRuleList kUserRuleLists[] = {{"domain", "domain", routingDomainEntryError},
                                           {"ip", "IP", routingIpEntryError},
                                           {"process", "process", nullptr},
                                           {"protocol", "protocol", nullptr}};

// The text members of a user rule and what the core accepts in each.
struct UserRuleValue {
  const char* key;
  bool (*valid)(std::string_view);
  const char* expected;  // for the session log: "... is not <expected>"
};
constexpr UserRuleValue kUserRuleValues[] = {
    {"port", isValidPortList, "a list of ports and port ranges"},
    {"network", isValidNetworkList, "\"tcp\", \"udp\" or both"},
};

// Why the core would refuse `entry` of a user rule's list; nullopt when it reads it.
std::optional<std::string> userRuleEntryError(const UserRuleList& list, const Json& entry) {
  if (!entry.is_string()) return std::string("not a text");
  if (list.entryError == nullptr) return std::nullopt;
  return list.entryError(entry.get_ref<const std::string&>());
}

Json usableUserRuleEntries(const UserRuleList& list, const Json& entries, std::vector<std::string>& logLines) {
  Json kept = Json::array();
  for (const Json& entry : entries) {
    if (const auto error = userRuleEntryError(list, entry)) {
      logLines.push_back(strf("Routing: dropped invalid %s entry %s from a user rule: %s", list.label,
                              compactJson(entry).c_str(), error->c_str()));
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

// True (and the entry named in the session log) when `error` says the core would refuse it.
bool droppedRemoteEntry(const char* label, const std::string& entry, const std::optional<std::string>& error,
                        std::vector<std::string>& logLines) {
  if (!error) return false;
  logLines.push_back(strf("Routing: dropped invalid %s entry %s from a remote smart rule: %s", label,
                          compactJson(Json(entry)).c_str(), error->c_str()));
  return true;
}

// A rule with an empty list matches nothing by what it says, while the core would read the empty
// list as no condition at all (or refuse the rule when the list is all it has): such a rule is
// left out.
bool hasEmptyList(const Json& r) {
  for (const auto& [key, value] : r.items()) {
    if (value.is_array() && value.empty()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> expandSplitProcessNames(const std::vector<std::string>& names, bool include) {
  std::set<std::string> out;
  for (const std::string& raw : names) {
    const std::string name = cleanProcessName(raw);
    if (name.empty() || name == ".") continue;
    if (!include && name.find("discord") != std::string::npos) continue;
    out.insert(name);
    insertTypedForms(out, raw);
    if (endsWith(name, ".exe")) {
      const std::string stem = name.substr(0, name.size() - 4);
      if (!stem.empty()) {
        out.insert(stem);
        out.insert(capitalised(name));
      }
    } else {
      out.insert(name + ".exe");
      out.insert(capitalised(name) + ".exe");
    }
    for (const ProcessFamily& family : kFamilies) {
      bool matches = false;
      for (const char* marker : family.markers) matches = matches || name.find(marker) != std::string::npos;
      if (!matches) continue;
      for (const char* member : family.members) out.insert(member);
      break;
    }
  }
  return {out.begin(), out.end()};
}

std::optional<Json> convertUserRule(const Json& source, std::vector<std::string>& logLines) {
  if (!source.is_object()) {
    logLines.push_back("Routing: dropped a user rule that is not a JSON object: " + compactJson(source));
    return std::nullopt;
  }
  if (const auto enabled = source.find("enabled"); enabled != source.end() && enabled->is_boolean() && !*enabled) {
    return std::nullopt;
  }
  std::string tag;
  readField(source, "outboundTag", tag);
  Json out = rule(tag.empty() ? kTagProxy : tag.c_str());
  bool matches = false;
  for (const UserRuleList& list : kUserRuleLists) {
    const auto it = source.find(list.key);
    if (it == source.end() || !it->is_array() || it->empty()) continue;
    Json kept = usableUserRuleEntries(list, *it, logLines);
    if (kept.empty()) {
      logLines.push_back(strf("Routing: dropped a user rule: none of its \"%s\" entries is usable", list.key));
      return std::nullopt;
    }
    out[list.key] = std::move(kept);
    matches = true;
  }
  for (const UserRuleValue& value : kUserRuleValues) {
    const auto it = source.find(value.key);
    if (it == source.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    if (!value.valid(it->get_ref<const std::string&>())) {
      logLines.push_back(strf("Routing: dropped a user rule: its \"%s\" value %s is not %s", value.key,
                              compactJson(*it).c_str(), value.expected));
      return std::nullopt;
    }
    out[value.key] = *it;
    matches = true;
  }
  if (!matches) {
    logLines.push_back("Routing: dropped a user rule that matches on nothing: " + compactJson(source));
    return std::nullopt;
  }
  return out;
}

RemoteSmartRules usableRemoteRules(const RemoteSmartRules& rules, std::vector<std::string>& logLines) {
  RemoteSmartRules out = rules;
  for (RemoteRule* list : {&out.Direct, &out.Proxy, &out.Block}) {
    std::erase_if(list->Domains, [&](const std::string& domain) {
      return droppedRemoteEntry("domain", domain, routingDomainEntryError(normalizeRoutingDomain(domain)), logLines);
    });
    std::erase_if(list->IPs, [&](const std::string& ip) {
      return droppedRemoteEntry("IP", ip, routingIpEntryError(ip), logLines);
    });
  }
  return out;
}

std::vector<Json> customJsonRuleObjects(std::string_view customJson) {
  const std::string text = trim(customJson);
  if (text.empty()) return {};
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Json> rules;
  for (Json& element : *parsed) rules.push_back(std::move(element));
  return rules;
}

std::string routingDomainStrategy(const AppSettings& settings, const RemoteSmartRules& remoteRules) {
  if (!remoteRules.DomainStrategy.empty()) return remoteRules.DomainStrategy;
  const std::string mode = settings.RoutingMode.empty() ? std::string(kRoutingSmart) : settings.RoutingMode;
  if (settings.DomainStrategy.empty() || (settings.DomainStrategy == "AsIs" && mode == kRoutingSmart)) {
    return std::string(kDefaultDomainStrategy);
  }
  return settings.DomainStrategy;
}

std::vector<std::string> buildDirectAddressList(const std::vector<ServerProfile>& servers) {
  const BuildProfile& p = buildProfile();
  Strings out = {std::string(p.yandexResolverSafe), std::string(p.yandexResolverPrimary),
                 std::string(p.yandexResolverSecondary), std::string(p.domesticResolvers[0]),
                 std::string(p.domesticResolvers[1]), std::string(p.serviceFallbackIP)};
  for (const ServerProfile& server : servers) {
    if (parseIp(server.Address)) out.push_back(server.Address);
  }
  return out;
}

Json buildRoutingSection(const RoutingSectionInput& in, std::vector<std::string>& logLines) {
  const AppSettings& s = in.settings;
  const RemoteSmartRules& remote = in.remoteRules;
  const std::string mode = s.RoutingMode.empty() ? std::string(kRoutingSmart) : s.RoutingMode;
  const bool global = mode == kRoutingGlobal;
  const BuildProfile& p = buildProfile();
  const Strings directResolvers = {std::string(p.yandexResolverSafe), std::string(p.yandexResolverPrimary),
                                   std::string(p.yandexResolverSecondary), std::string(p.domesticResolvers[0]),
                                   std::string(p.domesticResolvers[1])};
  const char* discordTag = s.DiscordDirect ? kTagDirect : kTagProxy;

  Json rules = Json::array();
  const auto add = [&rules](Json r) {
    if (!hasEmptyList(r)) rules.push_back(std::move(r));
  };

  // Head: DNS capture, leak and discovery protection, the service's own addresses.
  add(withText(withList(rule(kTagBlock), "ip", kTunDnsAddresses), "port", "853"));
  add(withText(withList(rule(kTagDnsOut), "inboundTag", {"tun", "socks-in", "http-in"}), "port", "53"));
  add(withList(withList(rule(kTagDnsOut), "inboundTag", {"tun"}), "ip", kTunDnsAddresses));
  add(withList(rule(kTagBlock), "ip", {"fd00::/8"}));
  add(withText(rule(kTagProxy), "port", "853"));
  add(withText(rule(kTagBlock), "port", "135,137,138,139,445,5353,5355"));
  add(withList(rule(kTagBlock), "domain", {"domain:wpad", "domain:isatap", "domain:_dns.resolver.arpa"}));
  add(withList(rule(kTagProxy), "inboundTag", {"dns-remote", "proxy-dns", "dns-module"}));
  add(withList(rule(kTagBlock), "ip", {"198.18.0.0/15"}));
  add(withText(withList(rule(kTagDirect), "ip", in.directAddressList), "port", "443,8443,8440-8455,8499,13124-13129"));
  if (!global) add(withList(rule(kTagDirect), "process", kRemoteDesktopProcesses));
  add(withText(withText(rule(kTagBlock), "network", "udp"), "port", "443"));
  if (s.BypassLAN) add(withList(rule(kTagDirect), "ip", concat({&kLanRanges, &kLocalBroadcastRanges})));
  if (const Strings blocked = normalizedDomains(remote.Block.Domains); !blocked.empty()) {
    add(withList(rule(kTagBlock), "domain", blocked));
  }
  if (!remote.Block.IPs.empty()) add(withList(rule(kTagBlock), "ip", remote.Block.IPs));

  if (global) {
    add(withText(rule(kTagProxy), "network", kCatchAllNetwork));
    return Json{{"domainStrategy", routingDomainStrategy(s, remote)}, {"rules", std::move(rules)}};
  }

  // Service block.
  add(withList(rule(kTagDirect), "domain", remoteDesktopDomains()));
  add(withList(rule(kTagDirect), "domain", domainLists().multiplayerNetworkingDomains));
  add(withList(rule(kTagDirect), "ip", kGameRanges));
  add(withText(withText(rule(kTagDirect), "network", "udp"), "port", "5055-5058,27000-27100,4380"));
  add(withText(withList(rule(kTagDirect), "ip", directResolvers), "port", "53"));
  add(withList(withList(rule(kTagDirect), "inboundTag", {"dns-direct", "direct-dns", "dns-module"}), "ip",
               directResolvers));
  add(withList(rule(kTagDirect), "protocol", {"bittorrent"}));
  add(withList(rule(kTagDirect), "domain", domesticEssentials()));
  add(withList(rule(kTagDirect), "domain", domainLists().gameDownloadHosts));
  add(withList(rule(kTagDirect), "domain", riotGamesDomains()));
  add(withList(rule(kTagDirect), "ip", kRiotRanges));
  add(withList(rule(kTagProxy), "process", kTelegramProcesses));
  add(withText(withText(rule(kTagDirect), "network", "udp"), "port", "27000-27100,4380,5000-5500,7000-8000,8088"));
  add(withList(rule(kTagProxy), "domain", proxiedServiceDomains()));
  add(withText(withText(rule(discordTag), "network", "udp"), "port", kVoicePorts));
  add(withList(rule(discordTag), "ip", kDiscordVoiceRanges));
  add(withText(withText(rule(kTagProxy), "network", "udp"), "port", "3478,5349,19302-19309"));

  // Remote smart rules.
  if (mode == kRoutingSmart) {
    if (const Strings d = normalizedDomains(remote.Direct.Domains); !d.empty()) add(withList(rule(kTagDirect), "domain", d));
    if (!remote.Direct.IPs.empty()) add(withList(rule(kTagDirect), "ip", remote.Direct.IPs));
    if (const Strings d = normalizedDomains(remote.Proxy.Domains); !d.empty()) add(withList(rule(kTagProxy), "domain", d));
    if (!remote.Proxy.IPs.empty()) add(withList(rule(kTagProxy), "ip", remote.Proxy.IPs));
  }

  // Split exclusion: the listed programs bypass the tunnel.
  if (s.SplitTunneling && s.SplitMode != "include" && !s.SplitApps.empty()) {
    if (const Strings excluded = expandSplitProcessNames(s.SplitApps, false); !excluded.empty()) {
      add(withList(rule(kTagDirect), "process", excluded));
    }
  }

  // Tail.
  const auto customTail = [&](const std::vector<Json>& converted) {
    for (const Json& r : converted) add(r);
    add(withText(withText(rule(discordTag), "network", "udp"), "port", kVoicePorts));
    add(withList(rule(kTagDirect), "ip", loopbackAndLan(s.BypassLAN)));
    add(withText(rule(kTagProxy), "network", kCatchAllNetwork));
  };
  const auto converted = [&logLines](const std::vector<Json>& source) {
    std::vector<Json> out;
    for (const Json& r : source) {
      if (auto c = convertUserRule(r, logLines)) out.push_back(std::move(*c));
    }
    return out;
  };
  const bool custom = mode == kRoutingCustom;
  std::vector<Json> customJsonRules;
  if (custom && in.groupRules.empty()) customJsonRules = converted(customJsonRuleObjects(s.CustomJson));

  if (splitIncludeMode(s)) {
    add(withList(rule(kTagDirect), "ip", loopbackAndLan(s.BypassLAN)));
    add(withList(rule(kTagProxy), "process", expandSplitProcessNames(s.SplitApps, true)));
    add(withText(rule(kTagDirect), "network", kCatchAllNetwork));
  } else if (custom && !in.groupRules.empty()) {
    std::vector<Json> groupRules = converted(in.groupRules);
    if (s.BypassLAN) groupRules.push_back(withList(rule(kTagDirect), "ip", loopbackAndLan(true)));
    customTail(groupRules);
  } else if (custom && !customJsonRules.empty()) {
    customTail(customJsonRules);
  } else if (!custom) {
    add(withList(rule(kTagDirect), "domain", in.directDomainList));
    Strings ranges = s.BypassLAN ? kLanRanges : Strings{};
    ranges.insert(ranges.end(), kDomesticRanges.begin(), kDomesticRanges.end());
    add(withList(rule(kTagDirect), "ip", ranges));
    add(withText(rule(kTagProxy), "network", kCatchAllNetwork));
  } else {
    add(withList(rule(kTagDirect), "ip", loopbackAndLan(s.BypassLAN)));
    add(withText(rule(kTagProxy), "network", kCatchAllNetwork));
  }
  return Json{{"domainStrategy", routingDomainStrategy(s, remote)}, {"rules", std::move(rules)}};
}

}  // namespace tavrix
