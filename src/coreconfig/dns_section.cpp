#include "coreconfig/dns_section.h"

#include <array>

#include "common/netaddr.h"
#include "common/text.h"
#include "profile/build_profile.h"
#include "profile/domain_lists.h"

namespace tavrix {

namespace {

constexpr std::array kKnownDomainPrefixes = {"domain:", "geosite:", "full:", "regexp:", "keyword:"};

constexpr std::array kDirectGeodataCategories = {
    "geosite:private", "geosite:category-ru", "geosite:category-gov-ru", "geosite:yandex", "geosite:mailru",
    "geosite:vk",      "geosite:ok",          "geosite:avito",           "geosite:ozon",   "geosite:wildberries",
    "geosite:2gis",    "geosite:rutube",      "geosite:kinopoisk",       "geosite:okko",   "geosite:wink",
    "geosite:habr",    "geosite:kaspersky",   "geosite:drweb",
};
constexpr std::array kDirectTopLevelDomains = {"domain:ru", "domain:su", "domain:рф", "domain:xn--p1ai",
                                               "domain:by", "domain:kz"};

constexpr int kDnsPort = 53;

void appendAll(std::vector<std::string>& out, const std::vector<std::string>& entries) {
  out.insert(out.end(), entries.begin(), entries.end());
}

std::vector<std::string> makeBuiltinDirectDomains() {
  const DomainLists& lists = domainLists();
  std::vector<std::string> out;
  out.reserve(406);
  out.push_back("domain:" + std::string(buildProfile().serviceDomain));
  out.insert(out.end(), kDirectGeodataCategories.begin(), kDirectGeodataCategories.end());
  out.insert(out.end(), kDirectTopLevelDomains.begin(), kDirectTopLevelDomains.end());
  appendAll(out, lists.domesticServiceDomains);
  out.emplace_back("geosite:riot");
  appendAll(out, lists.riotGamesDomains);
  appendAll(out, lists.gameStreamingDomains);
  appendAll(out, lists.remoteDesktopVendorDomains);
  return out;
}

Json addressList(std::initializer_list<std::string_view> addresses) {
  Json out = Json::array();
  for (std::string_view address : addresses) {
    if (!address.empty()) out.push_back(std::string(address));
  }
  return out;
}

Json dnsServer(std::string_view address, const char* tag) {
  return Json{{"address", std::string(address)}, {"port", kDnsPort}, {"queryStrategy", "UseIPv4"}, {"tag", tag}};
}

}  // namespace

std::string normalizeRoutingDomain(std::string_view value) {
  std::string trimmed = trim(value);
  if (trimmed.empty()) return trimmed;
  for (const char* prefix : kKnownDomainPrefixes) {
    if (startsWith(trimmed, prefix)) return trimmed;
  }
  return "domain:" + trimmed;
}

const std::vector<std::string>& builtinDirectDomains() {
  static const std::vector<std::string> domains = makeBuiltinDirectDomains();
  return domains;
}

std::vector<std::string> buildDirectDomainList(const std::vector<std::string>& serverDomains,
                                               const RemoteSmartRules& remoteRules) {
  const std::vector<std::string>& builtin = builtinDirectDomains();
  std::vector<std::string> out;
  out.reserve(builtin.size() + serverDomains.size() + remoteRules.Direct.Domains.size());
  appendAll(out, builtin);
  appendAll(out, serverDomains);
  for (const std::string& domain : remoteRules.Direct.Domains) {
    std::string normalized = normalizeRoutingDomain(domain);
    if (!normalized.empty()) out.push_back(std::move(normalized));
  }
  return out;
}

std::string remoteResolverAddress(std::string_view dohDns) {
  const BuildProfile& p = buildProfile();
  const std::string choice = toLowerAscii(dohDns);
  if (choice == "google") return std::string(p.googleResolver);
  if (choice == "cloudflare") return std::string(p.cloudflareResolver);
  if (choice == "adguard") return std::string(p.adguardResolver);
  if (choice == "yandex" || choice == "system") return std::string(p.yandexResolverPrimary);
  return std::string(p.quad9Resolver);  // "quad9" and anything unknown
}

Json buildDnsHosts(const std::vector<ServerProfile>& servers) {
  const BuildProfile& p = buildProfile();
  Json hosts = Json::object();
  for (const PinnedHost& pinned : p.pinnedPublicHosts) {
    hosts[std::string(pinned.name)] = addressList({pinned.addresses[0], pinned.addresses[1]});
  }
  for (std::string_view name : p.servicePinnedHosts) hosts[std::string(name)] = addressList({p.serviceFallbackIP});
  // Servers named by host are reached at the service's own address, whatever DNS would say.
  for (const ServerProfile& server : servers) {
    if (server.Address.empty() || parseIp(server.Address)) continue;
    hosts[server.Address] = addressList({p.serviceFallbackIP});
  }
  return hosts;
}

Json buildDnsSection(std::string_view dohDns, bool global, const std::vector<ServerProfile>& servers,
                     const std::vector<std::string>& directDomainList) {
  const BuildProfile& p = buildProfile();
  Json list = Json::array();
  if (!global) {
    const Json domains = directDomainList;
    for (std::string_view address : {p.yandexResolverPrimary, p.yandexResolverSafe, p.yandexResolverSecondary}) {
      Json server = dnsServer(address, "dns-direct");
      server["domains"] = domains;
      // The direct resolvers answer the names of their list and nothing else. The core falls back
      // to every server not marked "skipFallback" for a name no list holds, and with parallel
      // queries the first answer wins: a direct resolver there would resolve every foreign name
      // outside the tunnel.
      server["skipFallback"] = true;
      list.push_back(std::move(server));
    }
  }
  Json remote = dnsServer(remoteResolverAddress(dohDns), "dns-remote");
  remote["skipFallback"] = false;
  list.push_back(std::move(remote));
  list.push_back(dnsServer(p.googleResolver, "dns-remote"));  // the last resort has no "skipFallback"

  return Json{
      {"tag", "dns-module"},
      {"hosts", buildDnsHosts(servers)},
      {"queryStrategy", "UseIPv4"},
      {"disableCache", false},
      {"disableFallback", false},
      {"disableFallbackIfMatch", false},
      {"enableParallelQuery", true},
      {"servers", std::move(list)},
  };
}

}  // namespace tavrix
