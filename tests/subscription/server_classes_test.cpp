// Server-name judgements, the service address lists and the automatic server choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/xray_manager.h"
#include "shell/new_manager.h"
#include "profile/build_profile.h"
#include "model/server_names.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using testing::ScopedSimHost;

TEST(ServerClassesTest, WhitelistSniRecognisesDomesticCamouflageNames) {
  const BuildProfile& p = buildProfile();
  struct Case {
    std::string sni;
    bool whitelisted;
  } cases[] = {
      {std::string(p.vkMainDomain), true},
      {"  API." + std::string(p.vkMainDomain) + "  ", true},
      {"music." + std::string(p.yandexShortDomain), true},
      {"www.GOSUSLUGI.ru", true},
      {std::string(p.cloudflareMainHost), false},
      {"", false},
      {"gosuslug.ru", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWhitelistSni(c.sni), c.whitelisted) << c.sni;
}

ServerProfile server(std::string name, std::string address, int port, bool available = true, int ping = 50) {
  ServerProfile s;
  s.Name = std::move(name);
  s.Address = std::move(address);
  s.Port = port;
  s.Available = available;
  s.PingMs = ping;
  return s;
}

class ServerListTest : public ::testing::Test {
 protected:
  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
  void setServers(std::vector<ServerProfile> list, std::size_t rawCount) {
    m->servers = std::move(list);
    m->rawConfigs.assign(rawCount, "{}");
  }
  void TearDown() override { m->shutdownForTests(); }
};

TEST_F(ServerListTest, AddressesAndDomainsFollowPortAndFallbackRules) {
  const std::string fallback(buildProfile().serviceFallbackIP);
  setServers({server("A", " 10.1.1.1 ", 8443), server("B", "10.2.2.2", 443), server("C", fallback, 443),
              server("D", "Node.Example.test", 443), server("E", "node.example.test", 8443), server("F", "  ", 8443)},
             6);
  std::lock_guard lock(m->mu);
  ServerAddressesAndDomains got = m->collectServerAddressesAndDomains();
  EXPECT_EQ(got.addresses, (std::vector<std::string>{fallback, "10.1.1.1", fallback, "node.example.test"}));
  EXPECT_EQ(got.domains, (std::vector<std::string>{"domain:node.example.test"}));
}

TEST_F(ServerListTest, ServerIpsHaveNoRepeatsAndKeepTheirOrder) {
  const BuildProfile& p = buildProfile();
  setServers({server("A", "10.1.1.1", 443), server("B", std::string(p.nodes[2].address), 443),
              server("C", "10.1.1.1", 8443), server("D", "host.test", 443)},
             4);
  std::lock_guard lock(m->mu);
  std::vector<std::string> expected{std::string(p.serviceFallbackIP)};
  for (std::string_view node : {p.nodes[2].address, p.nodes[1].address, p.nodes[0].address})
    if (std::find(expected.begin(), expected.end(), node) == expected.end()) expected.emplace_back(node);
  expected.push_back("10.1.1.1");
  EXPECT_EQ(m->getServerIPsLocked(), expected);
}

TEST_F(ServerListTest, BestServerSkipsWhitelistAndUnavailableRows) {
  struct Case {
    const char* what;
    std::vector<ServerProfile> servers;
    std::size_t rawCount;
    int best;
  } cases[] = {
      {"all unavailable", {server("a", "1.1.1.1", 443, false), server("b", "1.1.1.2", 443, false)}, 2, 0},
      {"first of a tie", {server("a", "x", 443, true, 80), server("b", "x", 443, true, 60), server("c", "x", 443, true, 60)}, 3, 1},
      {"whitelist skipped", {server("a", "x", 443, true, 90), server("NL Whitelist", "x", 443, true, 10)}, 2, 0},
      {"белый skipped", {server("a", "x", 443, true, 90), server("b", "x", 443, true, 70), server("сервер белый", "x", 443, true, 5)}, 3, 1},
      {"no latency", {server("a", "x", 443, true, -1), server("b", "x", 443, true, 0)}, 2, 0},
      {"beyond the raw list", {server("a", "x", 443, true, 90), server("b", "x", 443, true, 20)}, 1, 0},
  };
  for (Case& c : cases) {
    setServers(c.servers, c.rawCount);
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->findBestServerIndexLocked(), c.best) << c.what;
  }
}

}  // namespace
}  // namespace tavrix
