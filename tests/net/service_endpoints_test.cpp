// The service's endpoint rules: names, the service-host test, redirect policies, the limits of
// every use, and the requests built for each use, checked on their own and against the emulator.
#include "net/service_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <sys/socket.h>

#include "common/netaddr.h"
#include "common/text.h"
#include "common/url.h"
#include "profile/build_profile.h"
#include "support/scoped_env.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using testing::ScopedEnv;

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testing::ScopedSimHost;
using testing::ServiceEmulator;

std::optional<std::string> headerOf(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(ServiceEndpointsTest, NamesOfTheLocalBuild) {
  if (buildProfile().name != "local") GTEST_SKIP() << "the local build's names";
  EXPECT_EQ(serviceHost(), "app.tavrix.test");
  EXPECT_EQ(serviceDomain(), "tavrix.test");
  EXPECT_EQ(altServiceHost(), "tavrix-alt.test");
  EXPECT_EQ(serviceFallbackIp(), "127.0.0.1");
  EXPECT_EQ(coreBaseUrl(), "https://app.tavrix.test/dl");
}

TEST(ServiceEndpointsTest, ServiceHostTest) {
  const std::string domain(serviceDomain());
  const std::string alt(altServiceHost());
  struct Case {
    std::string host;
    bool withoutAlt;
    bool withAlt;
  };
  const std::vector<Case> cases{
      {domain, true, true},
      {std::string(serviceHost()), true, true},
      {"deep.sub." + domain, true, true},
      {"APP." + toLowerAscii(domain) + ":443", true, true},
      {alt, false, true},
      {alt + ":8443", false, true},
      {"x" + domain, false, false},                // a longer name that merely ends the same way
      {domain + ".evil.test", false, false},       // the service's name as a prefix
      {"sub." + alt, false, false},                // only the alternative name itself counts
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isServiceHost(c.host, false), c.withoutAlt);
    EXPECT_EQ(isServiceHost(c.host, true), c.withAlt);
  }
}

TEST(ServiceEndpointsTest, RedirectPolicies) {
  const std::string host(serviceHost());
  const std::string domain(serviceDomain());
  struct Case {
    std::string url;
    std::string serviceError;  // "" = allowed by the download policy
    std::string httpsError;    // "" = allowed by the HTTPS-only policy
  };
  const std::vector<Case> cases{
      {"https://" + host + "/dl/geoip.dat", "", ""},
      {"https://" + domain + "/dl/geoip.dat", "", ""},
      {"HTTPS://" + host + ":8443/dl/x", "", ""},
      {"http://" + host + "/dl/x", "[SEC-03] blocked non-HTTPS redirect", "[SEC-03] blocked non-HTTPS redirect"},
      {"https://mirror." + domain + "/dl/x", "[SEC-03] blocked untrusted redirect host: mirror." + domain, ""},
      {"https://" + std::string(altServiceHost()) + "/dl/x",
       "[SEC-03] blocked untrusted redirect host: " + std::string(altServiceHost()), ""},
      {"https://evil.test/dl/x", "[SEC-03] blocked untrusted redirect host: evil.test", ""},
      {"ftp://" + host + "/x", "[SEC-03] blocked non-HTTPS redirect", "[SEC-03] blocked non-HTTPS redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Result<void> service = vetServiceRedirect(c.url);
    EXPECT_EQ(service ? "" : service.error().message, c.serviceError);
    const Result<void> https = vetHttpsRedirect(c.url);
    EXPECT_EQ(https ? "" : https.error().message, c.httpsError);
  }
}

TEST(ServiceEndpointsTest, LimitsOfEveryUse) {
  struct Row {
    ServiceUse use;
    int dial, tls, headers, total;
    std::uint64_t maxBody;
    int maxRedirects;
    DialRule dialRule;
    bool physical;
  };
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::vector<Row> rows{
      // The subscription's 10 s deadline is tighter than its client's 12 s.
      {ServiceUse::Subscription, 5000, 0, 0, 10000, 10 * MiB, 10, DialRule::ByNameThenFallback, true},
      {ServiceUse::SmartRules, 4000, 3500, 0, 6000, 1 * MiB, 10, DialRule::ByName, true},
      {ServiceUse::CoreFile, 10000, 10000, 0, 90000, 262144000, 4, DialRule::FallbackIp, true},
      {ServiceUse::Manifest, 3000, 3000, 0, 4000, 1 * MiB, 4, DialRule::FallbackIp, true},
      {ServiceUse::Package, 10000, 10000, 15000, 600000, 262144000, 4, DialRule::FallbackIp, true},
      {ServiceUse::ClockCheck, 3000, 0, 0, 3000, 64 * 1024, 10, DialRule::ByName, false},
      {ServiceUse::InstallPing, 4000, 0, 0, 6000, 64 * 1024, 10, DialRule::FallbackIp, false},
  };
  for (const Row& row : rows) {
    const EndpointRule& rule = endpointRule(row.use);
    SCOPED_TRACE(std::string(rule.name));
    EXPECT_EQ(rule.use, row.use);
    const HttpLimits limits = endpointLimits(row.use);
    EXPECT_EQ(limits.dial, milliseconds(row.dial));
    EXPECT_EQ(limits.tls, milliseconds(row.tls));
    EXPECT_EQ(limits.headers, milliseconds(row.headers));
    EXPECT_EQ(limits.total, milliseconds(row.total));
    EXPECT_EQ(limits.maxBody, row.maxBody);
    EXPECT_EQ(limits.maxRedirects, row.maxRedirects);
    EXPECT_EQ(rule.dialRule, row.dialRule);
    EXPECT_EQ(rule.physicalInterface, row.physical);
  }
  EXPECT_EQ(endpointRule(ServiceUse::Subscription).client, milliseconds(12000));
}

TEST(ServiceEndpointsTest, RequestsOfEachUse) {
  const std::string host(serviceHost());
  const std::string fallback(serviceFallbackIp());

  const HttpRequest sub = subscriptionRequest("https://" + host + "/sub/abc");
  EXPECT_EQ(sub.url, "https://" + host + "/sub/abc");
  EXPECT_EQ(headerOf(sub, "User-Agent"), "Tavrix-PC/1.0.185");
  EXPECT_EQ(sub.fallbackIp, fallback) << "a service host is dialled by name, then at the fallback address";
  EXPECT_EQ(sub.connectIp, std::nullopt);
  EXPECT_EQ(subscriptionRequest("https://" + std::string(altServiceHost()) + "/sub/abc").fallbackIp, fallback);
  const HttpRequest foreign = subscriptionRequest("https://subs.example.test/sub/abc");
  EXPECT_EQ(foreign.fallbackIp, std::nullopt) << "other hosts only by name";
  EXPECT_EQ(foreign.connectIp, std::nullopt);

  const HttpRequest rules = smartRulesRequest();
  EXPECT_EQ(rules.url, coreBaseUrl() + "/smart_rules.json");
  EXPECT_EQ(rules.connectIp, std::nullopt);
  EXPECT_EQ(rules.fallbackIp, std::nullopt);

  for (const char* name : {"geoip.dat", "geosite.dat", "wintun.dll", "xray.exe", "tavrix.zip"}) {
    Result<HttpRequest> file = coreFileRequest(name);
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(file->url, coreBaseUrl() + "/" + name);
    EXPECT_EQ(file->connectIp, fallback);
  }
  Result<HttpRequest> unknown = coreFileRequest("../settings.json");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message, HasSubstr("not one of the core files"));

  const HttpRequest manifest = manifestRequest(1700000000123);
  EXPECT_EQ(manifest.url, "https://" + host + "/dl/version.json?t=1700000000123");
  EXPECT_EQ(headerOf(manifest, "Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(headerOf(manifest, "Pragma"), "no-cache");
  EXPECT_EQ(manifest.connectIp, fallback);

  Result<HttpRequest> staged = packageRequest("https://" + host + "/dl/tavrix-1.0.186.zip", false);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->headers.empty()) << "background staging sends no extra headers";
  EXPECT_EQ(staged->connectIp, fallback);
  Result<HttpRequest> interactive = packageRequest("https://" + std::string(serviceDomain()) + "/u/p.zip", true);
  ASSERT_TRUE(interactive);
  EXPECT_EQ(headerOf(*interactive, "User-Agent"), "Tavrix-Updater/1.0");
  EXPECT_EQ(headerOf(*interactive, "Cache-Control"), "no-cache, no-store");
  for (const std::string& bad : std::vector<std::string>{"http://" + host + "/p.zip", "https://evil.test/p.zip", "https://" + host + ".evil.test/p.zip"}) {
    Result<HttpRequest> refused = packageRequest(bad, true);
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().message, HasSubstr("[SEC-03]"));
  }

  const HttpRequest clock = clockCheckRequest();
  EXPECT_EQ(clock.method, "HEAD");
  EXPECT_EQ(clock.url, "https://" + host + "/api/ping");
  EXPECT_EQ(clock.connectIp, std::nullopt);

  const HttpRequest ping = installPingRequest({"pc_0123456789abcdef", "1.0.185", 185, "Windows (AMD64)", "Windows x64 Desktop"});
  EXPECT_EQ(ping.url, "https://" + host +
                          "/api/stats/ping?id=pc_0123456789abcdef&v=1.0.185&vc=185&os=Windows+%28AMD64%29&m=Windows+x64+Desktop");
  EXPECT_EQ(ping.connectIp, fallback);
}

TEST(ServiceEndpointsTest, QueryEscaping) {
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("a b&c=d/e?"), "a+b%26c%3Dd%2Fe%3F");
  EXPECT_EQ(queryEscape("\xD0\xAF+%"), "%D0%AF%2B%25");
  EXPECT_EQ(queryEscape(""), "");
}

TEST(ServiceEndpointsTest, PhysicalInterfaceBinderReachesOnlyThePhysicalUses) {
  std::atomic<int> calls{0};
  setPhysicalInterfaceBinder([&](platform::SocketHandle, int) {
    ++calls;
    return true;
  });
  std::vector<std::pair<HttpRequest, bool>> built{
      {subscriptionRequest("https://" + std::string(serviceHost()) + "/sub/a"), true},
      {smartRulesRequest(), true},
      {*coreFileRequest("geoip.dat"), true},
      {manifestRequest(1), true},
      {*packageRequest(coreBaseUrl() + "/p.zip", false), true},
      {clockCheckRequest(), false},
      {installPingRequest({"pc_1", "1", 1, "os", "m"}), false},
  };
  setPhysicalInterfaceBinder(nullptr);
  for (const auto& [request, physical] : built) {
    SCOPED_TRACE(request.url);
    ASSERT_EQ(static_cast<bool>(request.prepareSocket), physical);
    if (physical) {
      EXPECT_TRUE(request.prepareSocket(platform::kInvalidSocket, AF_INET)) << "the binder in force when the request was built";
    }
  }
  EXPECT_EQ(calls.load(), 5);
  EXPECT_FALSE(static_cast<bool>(smartRulesRequest().prepareSocket)) << "cleared again: no binding";
}

// ---- the build profile's data ----

bool isHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string firstOctets(std::string_view address, int count) {
  const std::vector<std::string> parts = split(address, '.');
  std::vector<std::string> head(parts.begin(), parts.begin() + count);
  return join(head, ".");
}

TEST(BuildProfileTest, DataHasTheShapesItsUsersRelyOn) {
  const BuildProfile& p = buildProfile();
  for (std::string_view key : p.realityPublicKeys) {
    EXPECT_EQ(key.size(), 43u) << key;
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string_view::npos)
        << key;
  }
  const std::array<std::size_t, 4> idLengths{8, 10, 14, 16};
  for (std::size_t i = 0; i < idLengths.size(); ++i) {
    EXPECT_EQ(p.realityShortIds[i].size(), idLengths[i]);
    EXPECT_TRUE(isHex(p.realityShortIds[i])) << p.realityShortIds[i];
  }

  ASSERT_EQ(p.nodes[0].word, "kyravel");
  ASSERT_EQ(p.nodes[1].word, "dramon");
  ASSERT_EQ(p.nodes[2].word, "velcor");
  std::vector<std::string> addresses{std::string(p.serviceFallbackIP)};
  for (const ServiceNode& node : p.nodes) {
    SCOPED_TRACE(std::string(node.word));
    ASSERT_TRUE(parseIp(node.address) && parseIp(node.address)->isV4());
    EXPECT_TRUE(isServiceHost(node.hostName, false)) << "node names live under the service's domain";
    addresses.emplace_back(node.address);
  }
  // Servers are told apart by address prefixes: kyravel by three octets, dramon by two.
  const std::string kyravel = firstOctets(p.nodes[0].address, 3);
  const std::string dramon = firstOctets(p.nodes[1].address, 2);
  for (const std::string& address : addresses) {
    if (address != p.nodes[0].address) {
      EXPECT_EQ(address.find(kyravel), std::string::npos) << address;
    }
    if (address != p.nodes[1].address) {
      EXPECT_EQ(address.find(dramon), std::string::npos) << address;
    }
  }

  for (const PinnedHost& pinned : p.pinnedPublicHosts) {
    SCOPED_TRACE(std::string(pinned.role));
    EXPECT_FALSE(pinned.name.empty());
    EXPECT_TRUE(parseIp(pinned.addresses[0]).has_value());
    EXPECT_TRUE(pinned.addresses[1].empty() || parseIp(pinned.addresses[1]).has_value());
  }
  for (std::string_view url : p.connectivityCheckUrls) {
    EXPECT_TRUE(startsWith(url, "http://") && endsWith(url, "/generate_204")) << url;
  }
  EXPECT_TRUE(endsWith(p.ipEchoAUrl, "/?lang=ru"));
  EXPECT_TRUE(endsWith(p.ipEchoBUrl, "/json"));
  EXPECT_TRUE(endsWith(p.ipTraceUrl, "/cdn-cgi/trace"));
  EXPECT_NE(p.cloudflareTimelineHost.find(p.cloudflareMainHost), std::string_view::npos)
      << "the timeline host lies under Cloudflare's main site";
  for (std::string_view pattern : p.russiaBypassPatterns) EXPECT_TRUE(startsWith(pattern, "*.")) << pattern;
}

// Every name and address of the local build, in one list.
std::vector<std::string> localDestinations(const BuildProfile& p) {
  std::vector<std::string> out{std::string(p.serviceHost), std::string(p.serviceDomain), std::string(p.altServiceHost),
                               std::string(p.serviceFallbackIP)};
  const auto add = [&](std::string_view value) { out.emplace_back(value); };
  const auto addUrl = [&](std::string_view url) {
    Result<Url> parsed = parseUrl(url);
    out.push_back(parsed ? parsed->hostname() : "unparsable URL " + std::string(url));
  };
  for (std::string_view v : p.servicePinnedHosts) add(v);
  for (const ServiceNode& n : p.nodes) {
    add(n.address);
    add(n.hostName);
    add(n.camouflageHost);
  }
  for (std::string_view v : {p.cloudflareMainHost, p.cloudflareTimelineHost, p.cloudflareRadarHost, p.cloudflareBlogHost,
                             p.jetbrainsMainHost, p.appleMainHost, p.yandexResolverPrimary, p.yandexResolverSafe,
                             p.yandexResolverSecondary, p.quad9Resolver, p.googleResolver, p.googleResolverSecondary,
                             p.cloudflareResolver, p.cloudflareResolverSecondary, p.adguardResolver, p.yandexShortDomain,
                             p.vkMainDomain, p.discordVoiceProbe.host, p.diagnosticDnsResolver,
                             p.domesticGovServicesDomain, p.domesticFilmServiceDomain, p.aiChatDomainA, p.aiChatDomainB}) {
    add(v);
  }
  for (std::string_view v : p.domesticResolvers) add(v);
  for (const PinnedHost& h : p.pinnedPublicHosts) {
    add(h.name);
    for (std::string_view a : h.addresses) {
      if (!a.empty()) add(a);
    }
  }
  for (std::string_view v : p.tunExcludedDomains) add(v);
  for (const ProbeSite& site : p.routeTestSites) add(site.host);
  for (std::string_view url : p.connectivityCheckUrls) addUrl(url);
  for (std::string_view url : {p.ipEchoAUrl, p.ipEchoBUrl, p.ipTraceUrl, p.serviceSiteUrl, p.supportBotUrl,
                               p.subscriptionBotUrl, p.downloadPageUrl}) {
    addUrl(url);
  }
  for (std::string_view pattern : p.russiaBypassPatterns) add(pattern.substr(2));
  return out;
}

TEST(BuildProfileTest, LocalBuildPointsEverythingAtLoopback) {
  const BuildProfile& p = buildProfile();
  if (p.name != "local") GTEST_SKIP() << "only the local profile is confined to loopback";
  for (const std::string& destination : localDestinations(p)) {
    SCOPED_TRACE(destination);
    if (const std::optional<IpAddress> ip = parseIp(destination)) {
      EXPECT_TRUE(ip->isLoopback());
    } else {
      EXPECT_TRUE(endsWith(destination, ".test")) << "a name that would be looked up outside";
      Result<std::optional<DialTarget>> target = profileDialTarget(destination, 443);
      ASSERT_TRUE(target) << target.error().message;
      ASSERT_TRUE(target->has_value());
      EXPECT_TRUE(parseIp((*target)->ip)->isLoopback());
    }
  }
}

TEST(BuildProfileTest, LocalDialTargets) {
  if (buildProfile().name != "local") GTEST_SKIP() << "the local build's routing";
  ScopedSimHost sim;
  ScopedEnv port("TAVRIX_SERVICE_PORT", "24443");
  ScopedEnv noCa("TAVRIX_SERVICE_CA", std::nullopt);
  struct Case {
    std::string host;
    int port;
    std::string expected;  // "ip:port", "as addressed", or the start of the error
  };
  const std::vector<Case> cases{
      {"app.tavrix.test", 443, "127.0.0.1:24443"},
      {"APP.TAVRIX.TEST", 443, "127.0.0.1:24443"},
      {"ipwho.echo.test", 80, "127.0.0.1:80"},
      {"localhost", 8080, "127.0.0.1:8080"},
      {"127.0.0.1", 443, "127.0.0.1:24443"},  // the service's address at its port
      {"127.0.0.1", 8450, "as addressed"},
      {"127.0.3.1", 443, "as addressed"},
      {"::1", 443, "as addressed"},
      {"example.com", 443, "could not resolve host example.com"},
      {"8.8.8.8", 53, "address 8.8.8.8 is not on this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    Result<std::optional<DialTarget>> target = profileDialTarget(c.host, c.port);
    if (!target) {
      EXPECT_TRUE(startsWith(target.error().message, c.expected)) << target.error().message;
    } else if (!target->has_value()) {
      EXPECT_EQ("as addressed", c.expected);
    } else {
      EXPECT_EQ((*target)->ip + ":" + std::to_string((*target)->port), c.expected);
    }
  }
  {
    ScopedEnv blockedNames("TAVRIX_LOCAL_UNREACHABLE", " App.Tavrix.Test ,other.test");
    Result<std::optional<DialTarget>> blocked = profileDialTarget("app.tavrix.test", 443);
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error().message, HasSubstr("TAVRIX_LOCAL_UNREACHABLE"));
  }
  const std::filesystem::path emulatorCa = sim.root() / "service-emulator" / "ca.pem";
  EXPECT_EQ(profileTrustedCaFile(), std::nullopt) << "no emulator authority: the system store";
  std::filesystem::create_directories(emulatorCa.parent_path());
  std::ofstream(emulatorCa) << "-----BEGIN CERTIFICATE-----\n";
  EXPECT_EQ(profileTrustedCaFile(), emulatorCa.string())
      << "without TAVRIX_SERVICE_CA the test authority is looked for under the simulated host";
}

// ---- against the emulator ----

class ServiceEndpointsLiveTest : public ::testing::Test {
 protected:
  ScopedSimHost sim_;
  ServiceEmulator emulator_;
};

TEST_F(ServiceEndpointsLiveTest, DialRulesWhenTheServiceNameIsBlocked) {
  emulator_.putFile("sub/user", "vless://x\n");
  emulator_.putFile("dl/geoip.dat", "GEO");
  emulator_.putFile("dl/smart_rules.json", R"({"version": 1})");
  // The local build then fails to look the name up, as a network that blocks it would.
  ScopedEnv blocked("TAVRIX_LOCAL_UNREACHABLE", std::string(serviceHost()));
  struct Case {
    std::string name;
    HttpRequest request;
    bool reaches;
  };
  const std::vector<Case> cases{
      {"subscription falls back", subscriptionRequest("https://" + std::string(serviceHost()) + "/sub/user"), true},
      {"core file always at the address", *coreFileRequest("geoip.dat"), true},
      {"manifest always at the address", manifestRequest(42), true},
      {"install ping always at the address", installPingRequest({"pc_a", "1.0.185", 185, "Windows (AMD64)", "m"}), true},
      {"smart rules by name only", smartRulesRequest(), false},
      {"clock check by name only", clockCheckRequest(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = emulator_.requests().size();
    Result<HttpResponse> response = httpRequest(c.request);
    if (!c.reaches) {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error().message, HasSubstr("could not resolve host " + std::string(serviceHost())));
      EXPECT_EQ(emulator_.requests().size(), before);
      continue;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    const auto seen = emulator_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back()["sni"], std::string(serviceHost())) << "TLS still verifies the service's name";
  }
  const auto seen = emulator_.requests();
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "Tavrix-PC/1.0.185");
  EXPECT_EQ(seen[2]["query"], "t=42");
  EXPECT_EQ(seen[2]["headers"]["pragma"], "no-cache");
  EXPECT_EQ(seen[3]["path"], "/api/stats/ping");
  EXPECT_EQ(seen[3]["query"], "id=pc_a&v=1.0.185&vc=185&os=Windows+%28AMD64%29&m=m");
}

TEST_F(ServiceEndpointsLiveTest, DownloadRedirectsStayOnTheService) {
  emulator_.putFile("dl/real.dat", "payload");
  const std::string domain(serviceDomain());
  struct Case {
    std::string name;
    nlohmann::json scenario;  // for /dl/geoip.dat
    std::string expectedError;
  };
  const std::vector<Case> cases{
      {"to the registered domain", {{"redirect", "https://" + domain + "/dl/real.dat"}}, ""},
      {"four hops", {{"redirect_chain", 4}}, ""},
      {"five hops", {{"redirect_chain", 5}}, "too many redirects (more than 4)"},
      {"to plain HTTP", {{"redirect", "http://" + std::string(serviceHost()) + "/dl/real.dat"}},
       "refused: [SEC-03] blocked non-HTTPS redirect"},
      {"to another host", {{"redirect", "https://mirror.other.test/dl/real.dat"}},
       "refused: [SEC-03] blocked untrusted redirect host: mirror.other.test"},
  };
  emulator_.putFile("dl/geoip.dat", "geo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.setScenarios({{"paths", {{"/dl/geoip.dat", c.scenario}}}});
    Result<HttpResponse> response = httpRequest(*coreFileRequest("geoip.dat"));
    if (c.expectedError.empty()) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->status, 200);
    } else {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error().message, HasSubstr(c.expectedError));
    }
  }
  for (const auto& entry : emulator_.requests()) {
    EXPECT_NE(entry["sni"], "mirror.other.test") << "a refused host is never contacted";
  }
}

TEST_F(ServiceEndpointsLiveTest, ClockCheckReadsTheServiceDate) {
  emulator_.setScenarios({{"paths", {{"/api/ping", {{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}}}}}});
  Result<HttpResponse> response = httpRequest(clockCheckRequest());
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->header("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(emulator_.requests().at(0)["method"], "HEAD");
}

TEST_F(ServiceEndpointsLiveTest, BinderSeesTheSubscriptionSocket) {
  emulator_.putFile("sub/user", "vless://x\n");
  std::atomic<int> calls{0};
  setPhysicalInterfaceBinder([&](platform::SocketHandle fd, int family) {
    ++calls;
    return fd != platform::kInvalidSocket && family == AF_INET;
  });
  const HttpRequest request = subscriptionRequest("https://" + std::string(serviceHost()) + "/sub/user");
  setPhysicalInterfaceBinder(nullptr);
  Result<HttpResponse> response = httpRequest(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tavrix
