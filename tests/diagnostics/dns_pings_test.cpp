// The DNS list's answer times against real resolvers on loopback: one fast, one slow, one silent,
// one where nothing listens, and the system choice at the gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/dns_lookup.h"
#include "diagnostics/loopback_dns_servers.h"
#include "manager/xray_manager.h"
#include "profile/build_profile.h"
#include "shell/new_manager.h"
#include "support/temp_dir.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using testing::DnsServerBehaviour;
using testing::LoopbackDnsServer;

constexpr std::chrono::milliseconds kSlowResolverPause = 300ms;

class DnsPingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCachedPhysicalRoute(std::nullopt);
    m->diagnosticOptions.dnsPort = port;
    m->diagnosticOptions.dnsPing = 1500ms;
  }
  void TearDown() override {
    m->shutdownForTests();
    SetCachedPhysicalRoute(std::nullopt);
  }
  std::map<std::string, DnsOption> measured() {
    std::map<std::string, DnsOption> out;
    for (const DnsOption& option : m->MeasureDnsPings()) out[option.ID] = option;
    return out;
  }

  testing::ScopedSimHost host;
  int port = testing::freeDnsTestPort();
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(DnsPingsTest, RealResolversAreRankedByTheirAnswers) {
  const BuildProfile& p = buildProfile();
  LoopbackDnsServer fast(std::string(p.quad9Resolver), port, DnsServerBehaviour::Fast);
  LoopbackDnsServer slow(std::string(p.cloudflareResolver), port, DnsServerBehaviour::Slow, kSlowResolverPause);
  LoopbackDnsServer silent(std::string(p.googleResolver), port, DnsServerBehaviour::Silent);
  // Nothing listens at the adguard resolver: its port refuses.
  LoopbackDnsServer gateway(std::string(p.assumedHomeGateway), port, DnsServerBehaviour::Fast);

  const std::vector<DnsOption> rows = m->MeasureDnsPings();
  std::vector<std::string> ids;
  for (const DnsOption& row : rows) ids.push_back(row.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"quad9", "cloudflare", "google", "adguard", "system"}));
  std::map<std::string, DnsOption> byId;
  for (const DnsOption& row : rows) byId[row.ID] = row;

  EXPECT_GE(byId["quad9"].PingMs, 1);
  EXPECT_GE(byId["cloudflare"].PingMs, kSlowResolverPause.count()) << "the slow resolver's pause is measured";
  EXPECT_LT(byId["quad9"].PingMs, byId["cloudflare"].PingMs);
  EXPECT_EQ(byId["google"].PingMs, -1) << "silent";
  EXPECT_EQ(byId["adguard"].PingMs, -1) << "refused";
  EXPECT_GE(byId["system"].PingMs, 1) << "without a cached gateway the usual home router address is asked";
  EXPECT_EQ(gateway.queries(), 1);
  EXPECT_EQ(silent.queries(), 1);

  EXPECT_EQ(byId["quad9"].Address, std::string(p.quad9Resolver));
  EXPECT_EQ(byId["system"].Address, "Автоматически");
  EXPECT_EQ(toJson(byId["quad9"]).at("name"), "Quad9 (Рекомендуется)");
  EXPECT_EQ(toJson(byId["system"]).at("badge"), "По умолчанию");
}

TEST_F(DnsPingsTest, SystemChoiceAsksTheCachedGateway) {
  const std::string gatewayIp = "127.0.53.77";
  SetCachedPhysicalRoute(PhysicalRouteInfo{"Ethernet", 7, gatewayIp});
  LoopbackDnsServer gateway(gatewayIp, port, DnsServerBehaviour::Fast);
  LoopbackDnsServer usual(std::string(buildProfile().assumedHomeGateway), port, DnsServerBehaviour::Fast);
  EXPECT_GE(measured()["system"].PingMs, 1);
  EXPECT_EQ(gateway.queries(), 1);
  EXPECT_EQ(usual.queries(), 0);
}

TEST(DnsLookup, AnswersAreMatchedToTheirQuery) {
  const std::string query = buildDnsAddressQuery(0x1234, "ya.domestic.test");
  // A reply: the query with QR set, one answer record (compressed name, A, IN, TTL, 4 bytes).
  std::string reply = query;
  reply[2] = static_cast<char>(reply[2] | 0x80);
  reply[7] = 1;
  reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x09", 16);
  EXPECT_EQ(readDnsAddressAnswer(reply, 0x1234), "127.0.0.9");
  EXPECT_EQ(readDnsAddressAnswer(reply, 0x4321), std::nullopt) << "another query's answer";
  EXPECT_EQ(readDnsAddressAnswer(query, 0x1234), std::nullopt) << "the query itself is no answer";
  EXPECT_EQ(readDnsAddressAnswer(reply.substr(0, reply.size() - 2), 0x1234), std::nullopt) << "cut short";
  std::string refused = query;
  refused[2] = static_cast<char>(refused[2] | 0x80);
  refused[3] = 5;
  EXPECT_EQ(readDnsAddressAnswer(refused, 0x1234), "") << "an error code: no address";
  EXPECT_EQ(lookupAddressAt("192.0.2.1", 53, "a.test", 100ms).has_value(), false)
      << "the local build never sends outside loopback";
}

}  // namespace
}  // namespace tavrix
