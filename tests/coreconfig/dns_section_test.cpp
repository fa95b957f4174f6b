// The DNS section: resolver choice, server list per mode, hosts table and the direct domain list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coreconfig/dns_section.h"
#include "profile/build_profile.h"
#include "profile/domain_lists.h"

namespace tavrix {
namespace {

TEST(DnsSectionTest, RemoteResolverFollowsTheSettingInAnyCase) {
  const BuildProfile& p = buildProfile();
  struct Case {
    const char* setting;
    std::string_view address;
  } cases[] = {
      {"quad9", p.quad9Resolver},           {"google", p.googleResolver},     {"Cloudflare", p.cloudflareResolver},
      {"CLOUDFLARE", p.cloudflareResolver}, {"adguard", p.adguardResolver},   {"yandex", p.yandexResolverPrimary},
      {"System", p.yandexResolverPrimary},  {"", p.quad9Resolver},            {"cloud flare", p.quad9Resolver},
      {" google", p.quad9Resolver},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteResolverAddress(c.setting), c.address) << '"' << c.setting << '"';
}

TEST(DnsSectionTest, NormalizeRoutingDomainKeepsKnownPrefixesAndAddsDomainOtherwise) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"example.test", "domain:example.test"},
      {"  example.test\t", "domain:example.test"},
      {"full:a.example.test", "full:a.example.test"},
      {" regexp:^a\\.test$ ", "regexp:^a\\.test$"},
      {"geosite:category-ru", "geosite:category-ru"},
      {"keyword:video", "keyword:video"},
      {"domain:x.test", "domain:x.test"},
      {"geoip:ru", "domain:geoip:ru"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeRoutingDomain(c.in), c.out) << '"' << c.in << '"';
}

TEST(DnsSectionTest, BuiltinDirectListHasItsFixedShape) {
  const std::vector<std::string>& list = builtinDirectDomains();
  ASSERT_EQ(list.size(), 406u);
  EXPECT_EQ(list[0], "domain:" + std::string(buildProfile().serviceDomain));
  EXPECT_EQ(list[1], "geosite:private");
  EXPECT_EQ(list[18], "geosite:drweb");
  EXPECT_EQ(list[19], "domain:ru");
  EXPECT_EQ(list[21], "domain:рф");
  EXPECT_EQ(list[24], "domain:kz");
  EXPECT_EQ(list[376], "geosite:riot");
  const DomainLists& lists = domainLists();
  EXPECT_EQ(lists.domesticServiceDomains.size(), 351u);
  EXPECT_EQ(list[377], lists.riotGamesDomains.front());
  EXPECT_EQ(list[405], lists.remoteDesktopVendorDomains.back());
  for (const std::string& entry : list) {
    EXPECT_TRUE(entry.starts_with("domain:") || entry.starts_with("geosite:") || entry.starts_with("full:")) << entry;
  }
  if (buildProfile().name == "local") {
    for (std::size_t i = 25; i < list.size(); ++i) {
      if (i != 376) {
        EXPECT_TRUE(list[i].ends_with(".test")) << list[i];
      }
    }
  }
}

TEST(DnsSectionTest, DirectListAppendsServerNamesAsTheyStandAndNormalisedRemoteDomains) {
  RemoteSmartRules remote;
  remote.Direct.Domains = {"bank.test", " ", "full:exact.test", "regexp:^x$"};
  const std::vector<std::string> list = buildDirectDomainList({"domain:srv.test", "domain:srv.test"}, remote);
  ASSERT_EQ(list.size(), 406u + 2 + 3);
  EXPECT_EQ(std::vector<std::string>(list.begin() + 406, list.end()),
            (std::vector<std::string>{"domain:srv.test", "domain:srv.test", "domain:bank.test", "full:exact.test",
                                      "regexp:^x$"}));
  EXPECT_EQ(buildDirectDomainList({}, RemoteSmartRules{}).size(), 406u);
}

TEST(DnsSectionTest, HostsPinServiceAndNamedServersToTheServiceAddress) {
  const BuildProfile& p = buildProfile();
  std::vector<ServerProfile> servers(4);
  servers[0].Address = "127.0.9.9";
  servers[1].Address = "node-a.tavrix.test";
  servers[2].Address = "::1";
  servers[3].Address = "";
  const Json hosts = buildDnsHosts(servers);
  EXPECT_EQ(hosts.size(), 13u + 1);
  EXPECT_EQ(hosts.at("node-a.tavrix.test"), Json::array({std::string(p.serviceFallbackIP)}));
  EXPECT_FALSE(hosts.contains("127.0.9.9"));
  EXPECT_FALSE(hosts.contains("::1"));
  for (const PinnedHost& pinned : p.pinnedPublicHosts) {
    Json expected = Json::array({std::string(pinned.addresses[0])});
    if (!pinned.addresses[1].empty()) expected.push_back(std::string(pinned.addresses[1]));
    EXPECT_EQ(hosts.at(std::string(pinned.name)), expected) << pinned.role;
  }
  for (std::string_view name : p.servicePinnedHosts) {
    EXPECT_EQ(hosts.at(std::string(name)), Json::array({std::string(p.serviceFallbackIP)})) << name;
  }
}

TEST(DnsSectionTest, ServerListDependsOnTheMode) {
  const BuildProfile& p = buildProfile();
  const std::vector<std::string> direct = {"domain:a.test", "geosite:private"};
  const Json smart = buildDnsSection("adguard", false, {}, direct);
  EXPECT_EQ(smart.at("tag"), "dns-module");
  EXPECT_EQ(smart.at("queryStrategy"), "UseIPv4");
  EXPECT_EQ(smart.at("enableParallelQuery"), true);
  EXPECT_EQ(smart.at("disableCache"), false);
  EXPECT_EQ(smart.at("disableFallback"), false);
  EXPECT_EQ(smart.at("disableFallbackIfMatch"), false);
  const Json& servers = smart.at("servers");
  ASSERT_EQ(servers.size(), 5u);
  const std::string_view addresses[] = {p.yandexResolverPrimary, p.yandexResolverSafe, p.yandexResolverSecondary,
                                        p.adguardResolver, p.googleResolver};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(servers[i].at("address"), std::string(addresses[i]));
    EXPECT_EQ(servers[i].at("port"), 53);
    EXPECT_EQ(servers[i].at("queryStrategy"), "UseIPv4");
    EXPECT_EQ(servers[i].at("tag"), i < 3 ? "dns-direct" : "dns-remote");
    EXPECT_EQ(servers[i].contains("domains"), i < 3);
    if (i < 3) {
      EXPECT_EQ(servers[i].at("domains"), Json(direct));
    }
    EXPECT_EQ(servers[i].contains("skipFallback"), i < 4);
    if (i < 4) {
      EXPECT_EQ(servers[i].at("skipFallback"), i < 3) << "only the direct resolvers are skipped when falling back";
    }
  }

  const Json global = buildDnsSection("", true, {}, direct);
  ASSERT_EQ(global.at("servers").size(), 2u);
  EXPECT_EQ(global.at("servers")[0].at("address"), std::string(p.quad9Resolver));
  EXPECT_EQ(global.at("servers")[1].at("address"), std::string(p.googleResolver));
  for (const Json& server : global.at("servers")) EXPECT_FALSE(server.contains("domains"));
}

// The servers the core asks for a name that no server's "domains" list holds: with fallback on,
// every server not marked "skipFallback" (the core's documented order of DNS servers).
std::vector<Json> fallbackServersFor(const Json& dns) {
  std::vector<Json> out;
  if (dns.value("disableFallback", false)) return out;
  for (const Json& server : dns.at("servers")) {
    if (!server.value("skipFallback", false)) out.push_back(server);
  }
  return out;
}

TEST(DnsSectionTest, NamesOnNoListAreResolvedOnlyThroughTheTunnel) {
  const BuildProfile& p = buildProfile();
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "split");
    const Json dns = buildDnsSection("quad9", global, {}, {"domain:ru", "geosite:private"});
    const std::vector<Json> fallback = fallbackServersFor(dns);
    ASSERT_EQ(fallback.size(), 2u);
    for (const Json& server : fallback) {
      EXPECT_EQ(server.at("tag"), "dns-remote") << server.dump();
      EXPECT_FALSE(server.contains("domains")) << server.dump();
    }
    EXPECT_EQ(fallback[0].at("address"), std::string(p.quad9Resolver));
    EXPECT_EQ(fallback[1].at("address"), std::string(p.googleResolver));
  }
}

}  // namespace
}  // namespace tavrix
