#pragma once
// Build-time domain lists of the core's DNS and routing sections: the host entries of the
// built-in direct list and of the service-specific routing rules. Entries are routing-domain
// matchers in the core's syntax ("domain:example.org", "full:host.example.org"). One definition per
// profile (domain_lists_local.cpp names only "*.test" hosts, domain_lists_production.cpp the real
// ones). The "geosite:" entries and the fixed leading entries live with the builders.
#include <string>
#include <vector>

namespace tavrix {

struct DomainLists {
  // ---- Host entries of the built-in direct domain list, in list order ----
  // The domestic services between the top-level domains and the Riot Games block: Yandex (21),
  // VK (22), the mail portal (5), Odnoklassniki (4), Ozon (8), Wildberries (8), classified ads (3),
  // banks and payments (58), government (25), operators (11), streaming (30), retail (48),
  // travel (17), hosting (13), business software (9), security vendors (7), game publishers (9),
  // 2GIS (15), CDN and DDoS protection (9), media and news (29): 351 entries.
  std::vector<std::string> domesticServiceDomains;
  std::vector<std::string> riotGamesDomains;            // 11
  std::vector<std::string> gameStreamingDomains;        // 3
  std::vector<std::string> remoteDesktopVendorDomains;  // 15

  // ---- Host entries of the service-specific routing rules ----
  // A game-streaming remote-desktop service: its site, user content, gaming site, STUN and relay.
  std::vector<std::string> remoteDesktopServiceDomains;  // 5
  std::vector<std::string> multiplayerNetworkingDomains;  // 4
  std::vector<std::string> essentialBankDomains;          // 10 banks and payment systems
  std::vector<std::string> essentialGovernmentDomains;    // 3
  std::vector<std::string> essentialStaticHosts;          // 5 static hosts of the marketplaces and Yandex
  // One Steam content host, five Epic Games download hosts, three Blizzard distribution hosts.
  std::vector<std::string> gameDownloadHosts;  // 9
  std::vector<std::string> steamDomains;       // 9 community, store and CDN
  std::vector<std::string> discordDomains;     // 7, the attachment storage host among them
  std::vector<std::string> telegramDomains;    // 4

  // ---- Host entries of the routing presets and of the default rule list ----
  // The domestic-bypass preset: government, banking and marketplace services.
  std::vector<std::string> presetDomesticServiceDomains;  // 5
  // The gaming preset: game-streaming and remote-desktop services.
  std::vector<std::string> presetGameStreamingDomains;  // 6
  // Google developer services, AI assistants, a code-hosting service and an editor's CDN.
  std::vector<std::string> defaultRulesGoogleAiDomains;  // 19
  std::vector<std::string> defaultRulesDiscordDomains;   // 6
  std::vector<std::string> defaultRulesTelegramDomains;  // 5
  // A sandbox game: its mods, launchers, skins, tunnelling helpers and its sign-in account service.
  std::vector<std::string> defaultRulesMinecraftDomains;  // 47
  std::vector<std::string> defaultRulesRobloxDomains;     // 9
  std::vector<std::string> defaultRulesSteamCommunityDomains;  // 7 community, store and CDN
  std::vector<std::string> defaultRulesSteamDownloadDomains;   // 1 content download
  std::vector<std::string> defaultRulesDomesticDomains;  // 22 domestic services and CDNs
};

const DomainLists& domainLists();

}  // namespace tavrix
