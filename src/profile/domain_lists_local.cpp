// The local profile's domain lists: every entry names a "*.test" host, so that nothing the core
// resolves or matches refers to the outside world. Each list has the size of its production twin.
#include <initializer_list>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "profile/domain_lists.h"

namespace tavrix {

namespace {

// "domain:<stem>-<n>.<zone>.test" for n = 1..count.
void addNumbered(std::vector<std::string>& out, std::string_view stem, std::string_view zone, int count) {
  // Numbering starts at 1 and continues behind whatever out already holds; a count of 0 adds
  // nothing.
  for (int i = 1; i <= count; ++i) {
    // A view carries its own length and need not end in a zero, so %.*s gets each size as an int,
    // the type a printf precision takes. Stem "mail", zone "domestic" and i = 5 give
    // "domain:mail-5.domestic.test".
    out.push_back(strf("domain:%.*s-%d.%.*s.test", static_cast<int>(stem.size()), stem.data(), i,
                       static_cast<int>(zone.size()), zone.data()));
  }
}

std::vector<std::string> numbered(std::string_view stem, std::string_view zone, int count) {
  std::vector<std::string> out;
  addNumbered(out, stem, zone, count);
  return out;
}

DomainLists makeLists() {
  DomainLists lists;
  // The order of the pairs is the order of the finished list: the yandex names take indexes 0 to
  // 20, the vk names 21 to 42, and the counts add up to 351. No check in this file ties them to
  // the production groups, so a changed group size has to be repeated here by hand.
  const std::initializer_list<std::pair<std::string_view, int>> domestic = {
      {"yandex", 21}, {"vk", 22},       {"mail", 5},       {"ok", 4},        {"ozon", 8},
      {"wb", 8},      {"ads", 3},       {"bank", 58},      {"gov", 25},      {"operator", 11},
      {"stream", 30}, {"shop", 48},     {"travel", 17},    {"hosting", 13},  {"business", 9},
      {"security", 7}, {"games", 9},    {"maps", 15},      {"cdn", 9},       {"media", 29},
  };
  for (const auto& [stem, count] : domestic) addNumbered(lists.domesticServiceDomains, stem, "domestic", count);
  lists.riotGamesDomains = numbered("riot", "games", 11);
  lists.gameStreamingDomains = numbered("cloudgaming", "games", 3);
  lists.remoteDesktopVendorDomains = numbered("remote", "desktop", 15);

  lists.remoteDesktopServiceDomains = numbered("streamdesk", "desktop", 5);
  lists.multiplayerNetworkingDomains = numbered("netplay", "games", 4);
  // The stem also occurs in the domestic list; only the zone keeps bank-1.essential.test apart
  // from bank-1.domestic.test.
  lists.essentialBankDomains = numbered("bank", "essential", 10);
  lists.essentialGovernmentDomains = numbered("gov", "essential", 3);
  lists.essentialStaticHosts = numbered("static", "essential", 5);
  lists.gameDownloadHosts = numbered("download", "games", 9);
  lists.steamDomains = numbered("steam", "games", 9);
  lists.discordDomains = numbered("discord", "messenger", 7);
  lists.telegramDomains = numbered("telegram", "messenger", 4);

  lists.presetDomesticServiceDomains = numbered("service", "domestic", 5);
  lists.presetGameStreamingDomains = numbered("streamplay", "games", 6);
  lists.defaultRulesGoogleAiDomains = numbered("devtools", "ai", 19);
  // Same stem and zone as discordDomains, so these are its first six names again.
  lists.defaultRulesDiscordDomains = numbered("discord", "messenger", 6);
  lists.defaultRulesTelegramDomains = numbered("telegram", "messenger", 5);
  lists.defaultRulesMinecraftDomains = numbered("blockgame", "games", 47);
  lists.defaultRulesRobloxDomains = numbered("roblox", "games", 9);
  lists.defaultRulesSteamCommunityDomains = numbered("steam", "games", 7);
  lists.defaultRulesSteamDownloadDomains = numbered("steamcontent", "games", 1);
  lists.defaultRulesDomesticDomains = numbered("portal", "domestic", 22);
  return lists;
}

}  // namespace

// Built on the first call, under the language's guarantee that concurrent first callers wait for
// one initialisation; later calls return the same object.
const DomainLists& domainLists() {
  static const DomainLists lists = makeLists();
  return lists;
}

}  // namespace tavrix
