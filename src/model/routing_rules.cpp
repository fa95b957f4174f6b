/*
 * Cleans the display labels of routing rules and builds the default rule list and the presets. The
 * clean-up works bottom-up: a UTF-8 decoder and a letter fold recognise a suffix word, the word is
 * checked with its white space and parentheses as one suffix, and runs of suffixes are cut from a
 * label, for single labels, rule objects or a whole JSON text. The rule lists are assembled from
 * small builders, with host names taken from the shared domain lists. Rule order carries meaning:
 * narrow rules come first and the catch-all comes last.
 */
#include "model/routing_rules.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "profile/domain_lists.h"

namespace tavrix {

namespace {

using Strings = std::vector<std::string>;

// ---- Remark clean-up ----

// The white space of the suffix pattern: tab, line feed, form feed, carriage return, space.
bool isSuffixSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One UTF-8 code point at text[i]: its length in bytes, 0 when the bytes there are not UTF-8.
std::size_t decodeUtf8At(std::string_view text, std::size_t i, char32_t& codePoint) {
  // Read as unsigned, because a plain char may be signed and a Cyrillic byte would then be
  // negative and pass the `lead < 0x80` test.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (i >= text.size()) return 0;
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  // The lead byte's high bits give the length and its low bits start the value. For "К", bytes D0
  // 9A: D0 & 1F = 10 (hex), shifted by 6 gives 400, and 9A & 3F = 1A makes it U+041A.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    // A continuation byte or an impossible lead cannot start a character.
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, which keeps the loop below from
  // reading past the end.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    // Every following byte must have the form 10xxxxxx; its low six bits are appended to the
    // value.
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  return length;
}

// The lower-case form of the Latin and Cyrillic letters the suffix words can be written with,
// including the historic Cyrillic variants that Unicode case folding maps onto them.
char32_t foldSuffixLetter(char32_t c) {
  // The ranges are moved by fixed distances: U+041A (К) + 20 hex = U+043A (к), and U+0401 (Ё) + 50
  // hex = U+0451 (ё). Letters that are already lower case, and all other characters, come back
  // unchanged.
  if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;  // Ѐ..Џ
  switch (c) {
    case 0x1C80: return 0x432;  // rounded ve
    case 0x1C81: return 0x434;  // long-legged de
    case 0x1C82: return 0x43E;  // narrow o
    case 0x1C83: return 0x441;  // wide es
    case 0x1C84:
    case 0x1C85: return 0x442;  // tall and three-legged te
    default: return c;
  }
}

// Must be in lower case, since only the label's letters are folded before the comparison. No word
// here is the beginning of another; the search stops at the first match, so a word that begins
// another would have to stand after it.
constexpr std::u32string_view kSuffixWords[] = {U"протоколы", U"процессы", U"домены", U"ip", U"копия", U"copy"};

// The byte length of a suffix word at text[i] in any letter case; 0 when none starts there.
std::size_t suffixWordAt(std::string_view text, std::size_t i) {
  for (std::u32string_view word : kSuffixWords) {
    // Each word is tried from the same start, so a partial match of one word does not move the
    // start for the next.
    std::size_t at = i;
    bool matches = true;
    for (char32_t expected : word) {
      char32_t codePoint = 0;
      const std::size_t length = decodeUtf8At(text, at, codePoint);
      // Malformed bytes and the end of the text both give length 0 and end this word's attempt.
      if (length == 0 || foldSuffixLetter(codePoint) != expected) {
        matches = false;
        break;
      }
      at += length;
    }
    // The result counts bytes, not letters: "Копия" has five letters and gives 10.
    if (matches) return at - i;
  }
  return 0;
}

// The byte length of one suffix (white space, "(", a suffix word, ")") at text[i]; 0 when none.
std::size_t suffixAt(std::string_view text, std::size_t i) {
  // For " (Копия)" at i = 0: the space moves `at` to 1, where "(" stands, the word takes 10 bytes,
  // `close` is 1 + 1 + 10 = 12, and the result is 13, the whole suffix. White space is optional,
  // so "(copy)" alone gives 6.
  std::size_t at = i;
  while (at < text.size() && isSuffixSpace(text[at])) ++at;
  if (at >= text.size() || text[at] != '(') return 0;
  const std::size_t word = suffixWordAt(text, at + 1);
  if (word == 0) return 0;
  const std::size_t close = at + 1 + word;
  // The parenthesis must follow the word at once, so a longer text such as "(copy 2)" is no suffix
  // and stays in the label.
  if (close >= text.size() || text[close] != ')') return 0;
  return close + 1 - i;
}

// ---- Rule lists ----

Strings joined(std::initializer_list<Strings> parts) {
  // Keeps the order of the parts and does not remove duplicates. The elements of an initializer
  // list are const, so the strings are copied and the shared domain lists stay untouched.
  Strings out;
  for (const Strings& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `matcher` is the member name that holds `values` ("ip", "domain", "process" or "protocol" in the
// calls below), so a rule built here has exactly one matcher. `values` is taken by value and moved
// into the JSON, so the rule owns its strings.
Json listRule(const char* remarks, const char* outboundTag, const char* matcher, Strings values) {
  return Json{{"enabled", true}, {"outboundTag", outboundTag}, {matcher, std::move(values)}, {"remarks", remarks}};
}

// Matches by transport instead of by address or process, and so has no value list. The presets put
// it last: "everything else" holds only if the rules before it are consulted first.
Json everythingElseRule(const char* remarks) {
  return Json{{"enabled", true}, {"outboundTag", "proxy"}, {"network", "tcp,udp"}, {"remarks", remarks}};
}

// Shared by the default list and the presets. It is filled during static initialisation, so the
// rule builders must not be called from another source file's static initialiser, which may run
// earlier.
const Strings kTorrentClients = {"qbittorrent.exe", "uTorrent.exe",  "BitTorrent.exe", "transmission-qt.exe",
                                 "deluge.exe",      "bitcomet.exe",  "tixati.exe",     "aria2c.exe"};

// The four first rules that the domestic-bypass and the global presets share.
std::vector<Json> presetLocalAndTorrentRules() {
  // The labels carry the numbers 1 to 4, and the presets that take all four go on with 5. Adding
  // or removing a rule here means renumbering those presets; the gaming preset depends on the
  // local-address rule being first.
  return {
      listRule("1. Локальные IP напрямую", "direct", "ip",
               {"geoip:private", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}),
      listRule("2. Локальные домены напрямую", "direct", "domain",
               {"geosite:private", "domain:localhost", "domain:local", "domain:lan"}),
      listRule("3. Протокол BitTorrent напрямую", "direct", "protocol", {"bittorrent"}),
      listRule("4. Торрент-клиенты напрямую", "direct", "process", kTorrentClients),
  };
}

}  // namespace

std::string cleanRemarksString(std::string_view remarks) {
  std::string out;
  out.reserve(remarks.size());
  // Looks for suffixes at every position, not just at the end: "A (copy) B" becomes "A B". Each
  // pass skips a run of suffixes or copies one byte, so the loop always advances.
  for (std::size_t i = 0; i < remarks.size();) {
    std::size_t run = 0;
    while (const std::size_t suffix = suffixAt(remarks, i + run)) run += suffix;
    if (run > 0) {
      i += run;
    } else {
      // Copying single bytes cannot split a character wrongly: a suffix starts with an ASCII byte,
      // which never occurs inside a multi-byte UTF-8 character, and malformed bytes pass through
      // as they are.
      out.push_back(remarks[i++]);
    }
  }
  return trim(out);
}

bool cleanRuleRemarks(std::vector<Json>& rules) {
  bool changed = false;
  for (Json& rule : rules) {
    // Entries that are not objects, and labels that are missing or not strings, are left alone and
    // do not count as changes.
    if (!rule.is_object()) continue;
    const auto it = rule.find("remarks");
    if (it == rule.end() || !it->is_string()) continue;
    std::string cleaned = cleanRemarksString(it->get_ref<const std::string&>());
    // Compared before assigning, so that the result is true only for a real difference; this is
    // what lets the text version below keep an unchanged list. A label that only lost outer white
    // space counts as changed.
    if (cleaned == it->get_ref<const std::string&>()) continue;
    *it = std::move(cleaned);
    changed = true;
  }
  return changed;
}

std::string cleanRemarksInRulesJson(const std::string& text) {
  Result<Json> parsed = parseJson(text);
  // Unreadable text is handed back and not reported, so a caller cannot tell it from a list that
  // needed no cleaning.
  if (!parsed || !parsed->is_array()) return text;
  std::vector<Json> rules;
  for (Json& rule : *parsed) {
    // One element that is not an object rejects the whole list. Rules already moved out of
    // `parsed` do not matter then, because the untouched input is returned.
    if (!rule.is_object()) return text;
    rules.push_back(std::move(rule));
  }
  // Returning the input itself keeps its formatting; an empty array also ends here.
  if (!cleanRuleRemarks(rules)) return text;
  return toIndentedJson(Json(std::move(rules)));
}

std::vector<Json> defaultRoutingRuleObjects() {
  // The order of the list below matters. Local addresses and torrents come first, then the rules
  // for single services, then the wide Russian domain and address rules, and last the rule for all
  // IPv4 and IPv6 addresses. A new rule for a service belongs before the wide ones, or they may
  // take its traffic first.
  const DomainLists& hosts = domainLists();
  return {
      listRule("1. Локальные IP и loopback (127.0.0.1) строго напрямую", "direct", "ip",
               {"geoip:private", "127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                "fc00::/7", "fe80::/10"}),
      listRule("2. Локальные доменные имена напрямую", "direct", "domain",
               {"geosite:private", "domain:localhost", "domain:local", "domain:lan", "domain:home.arpa"}),
      listRule("Протокол BitTorrent напрямую", "direct", "protocol", {"bittorrent"}),
      listRule("Торрент-клиенты напрямую", "direct", "process", kTorrentClients),
      listRule("Весь Google, Antigravity, Dev-CDN и Нейросети через VPN", "proxy", "domain",
               joined({{"geosite:google"},
                       hosts.defaultRulesGoogleAiDomains,
                       {"geosite:openai", "geosite:anthropic", "geosite:github"}})),
      listRule("Все IP Google через VPN", "proxy", "ip", {"geoip:google"}),
      listRule("Discord домены через VPN", "proxy", "domain",
               joined({{"geosite:discord"}, hosts.defaultRulesDiscordDomains})),
      listRule("Discord процессы и голос (UDP) через VPN", "proxy", "process",
               {"Discord.exe", "DiscordPTB.exe", "DiscordCanary.exe", "DiscordDevelopment.exe", "Vesktop.exe"}),
      listRule("Discord голосовые и медиа-серверы (WebRTC UDP) через VPN", "proxy", "ip",
               {"66.22.196.0/22", "66.22.200.0/22", "66.22.204.0/22", "66.22.208.0/22", "66.22.212.0/22",
                "66.22.216.0/22", "66.22.220.0/22", "66.22.224.0/20", "162.159.128.0/18"}),
      listRule("Telegram домены через VPN", "proxy", "domain",
               joined({{"geosite:telegram"}, hosts.defaultRulesTelegramDomains})),
      listRule("Telegram IP дата-центров через VPN", "proxy", "ip",
               {"geoip:telegram", "91.108.4.0/22", "91.108.8.0/22", "91.108.12.0/22", "91.108.16.0/22",
                "91.108.20.0/22", "91.108.56.0/22", "149.154.160.0/20", "149.154.164.0/22", "149.154.168.0/22",
                "149.154.172.0/22", "185.76.151.0/24"}),
      listRule("Telegram процессы через VPN", "proxy", "process", {"Telegram.exe", "telegram-desktop"}),
      listRule("Minecraft, Essential, моды и скины через VPN", "proxy", "domain", hosts.defaultRulesMinecraftDomains),
      listRule("Minecraft лаунчеры через VPN", "proxy", "process",
               {"CurseForge.exe", "Overwolf.exe", "Modrinth App.exe", "Modrinth.exe", "PrismLauncher.exe",
                "Lunar Client.exe", "Badlion Client.exe", "Feather.exe"}),
      listRule("Riot Games + Vanguard напрямую", "direct", "process",
               {"League of Legends.exe", "LeagueClient.exe", "LeagueClientUx.exe", "RiotClientServices.exe",
                "RiotClientUx.exe", "VALORANT.exe", "VALORANT-Win64-Shipping.exe", "vgc.exe"}),
      listRule("Матчмейкинг Riot Games напрямую", "direct", "ip",
               {"104.160.128.0/19", "162.249.72.0/20", "185.40.64.0/22", "192.64.168.0/22"}),
      listRule("Roblox процессы через VPN", "proxy", "process",
               {"RobloxPlayerBeta.exe", "RobloxPlayerLauncher.exe", "RobloxPlayerInstaller.exe",
                "RobloxStudioBeta.exe", "RobloxStudioLauncherBeta.exe", "RobloxStudioInstaller.exe", "Roblox.exe",
                "RobloxCrashHandler.exe", "Bloxstrap.exe", "Fishstrap.exe"}),
      listRule("Roblox домены и CDN через VPN", "proxy", "domain",
               joined({{"geosite:roblox"}, hosts.defaultRulesRobloxDomains})),
      listRule("Roblox игровые серверы через VPN", "proxy", "ip",
               {"128.116.0.0/17", "103.140.28.0/23", "141.193.3.0/24", "205.201.62.0/24", "23.173.192.0/24",
                "204.9.184.0/24", "204.13.168.0/22", "204.13.172.0/23", "204.13.174.0/24"}),
      listRule("Удалённый рабочий стол (Parsec, RustDesk, AnyDesk, TeamViewer, Moonlight и др.) напрямую", "direct",
               "process",
               {"parsecd.exe",    "pservice.exe",     "parsec.exe",     "rustdesk.exe",     "AnyDesk.exe",
                "TeamViewer.exe", "TeamViewer_Service.exe", "tv_w32.exe", "tv_x64.exe",   "Moonlight.exe",
                "sunshine.exe",   "Radmin.exe",       "rserver3.exe",   "RvControlSvc.exe", "RvGui.exe",
                "SRClient.exe",   "SRStreamer.exe",   "SRService.exe",  "nxplayer.exe",     "nxserver.exe",
                "nxnode.exe",     "vncviewer.exe",    "vncserver.exe",  "tvnserver.exe",    "tvnviewer.exe",
                "winvnc.exe",     "AeroAdmin.exe",    "AA_v3.exe",      "ROMServer.exe",    "ROMViewer.exe",
                "aspia_client.exe", "aspia_host.exe", "rudesktop.exe",  "hoptodesk.exe"}),
      listRule("Домены удалённого рабочего стола напрямую", "direct", "domain",
               joined({hosts.remoteDesktopServiceDomains, hosts.remoteDesktopVendorDomains})),
      listRule("Steam, CS2 и Dota 2 процессы напрямую", "direct", "process",
               {"steam.exe", "steamservice.exe", "cs2.exe", "dota2.exe"}),
      listRule("Steam Community, Магазин и авторизация через VPN", "proxy", "domain",
               hosts.defaultRulesSteamCommunityDomains),
      listRule("Steam загрузка игр (CDN) напрямую", "direct", "domain", hosts.defaultRulesSteamDownloadDomains),
      listRule("Серверы Valve SDR напрямую", "direct", "ip",
               {"155.133.0.0/16", "146.66.152.0/21", "162.254.192.0/20", "185.25.180.0/22", "203.104.0.0/22",
                "103.2.57.0/24", "165.254.224.0/22"}),
      listRule("Все домены и CDN сервисов РФ/СНГ напрямую", "direct", "domain",
               joined({{"geosite:category-ru", "domain:ru", "domain:su", "domain:xn--p1ai", "domain:xn--p1acf",
                        "domain:xn--90ais", "domain:by", "domain:kz"},
                       hosts.defaultRulesDomesticDomains})),
      listRule("Блокировка рекламы", "block", "domain", {"geosite:category-ads-all"}),
      listRule("Все российские IP напрямую", "direct", "ip", {"geoip:ru"}),
      listRule("Всё остальное через VPN", "proxy", "ip", {"0.0.0.0/0", "::/0"}),
  };
}

const std::string& defaultRoutingRules() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this first initialisation thread-safe. Callers that want to change rules take
  // the object form, which is built anew on each call.
  static const std::string text = toIndentedJson(Json(defaultRoutingRuleObjects()));
  return text;
}

std::vector<Json> domesticBypassPresetRules() {
  std::vector<Json> rules = presetLocalAndTorrentRules();
  // Stands before the Russian sites, unlike in the default list, where the ad rule follows the
  // Russian domains. With earlier rules taking precedence, a host that matches both is blocked
  // here and goes direct there.
  rules.push_back(listRule("5. Блокировка рекламы", "block", "domain", {"geosite:category-ads-all"}));
  rules.push_back(listRule("6. Российские сайты напрямую", "direct", "domain",
                           joined({{"geosite:category-ru", "geosite:yandex", "geosite:vk", "geosite:mailru",
                                    "domain:ru", "domain:su", "domain:xn--p1ai"},
                                   domainLists().presetDomesticServiceDomains})));
  rules.push_back(listRule("7. Российские IP адреса напрямую", "direct", "ip", {"geoip:ru"}));
  // Names services that the last rule would also send to the VPN; being listed, they keep a
  // visible entry of their own in the preset.
  rules.push_back(listRule("8. Заблокированные сервисы и YouTube через VPN", "proxy", "domain",
                           {"geosite:google", "geosite:youtube", "geosite:discord", "geosite:telegram",
                            "geosite:openai", "geosite:anthropic", "geosite:github", "geosite:twitter",
                            "geosite:instagram", "geosite:facebook"}));
  rules.push_back(everythingElseRule("9. Всё остальное зарубежное через VPN"));
  return rules;
}

std::vector<Json> globalPresetRules() {
  // Only local addresses and names and torrent traffic are excepted, so Russian sites use the VPN
  // as well and no rule blocks ads.
  std::vector<Json> rules = presetLocalAndTorrentRules();
  rules.push_back(everythingElseRule("5. Весь глобальный трафик через VPN"));
  return rules;
}

std::vector<Json> gamingPresetRules() {
  // Takes only the local-address rule from the shared four, so the numbering goes on with 2 and
  // torrents get no rule of their own. front() refers into a temporary vector, but the list copies
  // the rule before that vector is destroyed.
  return {
      presetLocalAndTorrentRules().front(),
      listRule("2. Игровые процессы (Steam, CS2, Riot, Parsec) напрямую", "direct", "process",
               {"Steam.exe",        "steamwebhelper.exe", "cs2.exe",           "dota2.exe",       "Valorant.exe",
                "LeagueClient.exe", "parsecd.exe",        "pservice.exe",      "parsec.exe",      "rustdesk.exe",
                "AnyDesk.exe",      "TeamViewer.exe",     "Moonlight.exe",     "sunshine.exe",    "javaw.exe",
                "Minecraft.exe",    "RobloxPlayerBeta.exe", "aces.exe",        "GenshinImpact.exe", "StarRail.exe",
                "GTA5.exe",         "SocialClubHelper.exe", "EADesktop.exe",   "EALauncher.exe",  "Battle.net.exe",
                "Agent.exe",        "faceitclient.exe"}),
      listRule("3. Игровые домены напрямую", "direct", "domain",
               joined({{"geosite:steam", "geosite:epicgames", "geosite:riot"},
                       domainLists().presetGameStreamingDomains})),
      listRule("4. Российские ресурсы напрямую", "direct", "domain", {"geosite:category-ru", "domain:ru"}),
      listRule("5. Российские IP напрямую", "direct", "ip", {"geoip:ru"}),
      listRule("6. Discord, Telegram, YouTube через VPN", "proxy", "domain",
               {"geosite:discord", "geosite:telegram", "geosite:google", "geosite:youtube"}),
      everythingElseRule("7. Остальной трафик через VPN"),
  };
}

}  // namespace tavrix
