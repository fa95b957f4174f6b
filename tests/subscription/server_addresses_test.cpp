// The service addresses the client keeps reachable, taken from the server list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "profile/build_profile.h"
#include "support/server_list_fixture.h"

namespace tavrix {
namespace {

using testing::serverRow;
using testing::ServerListTest;

TEST_F(ServerListTest, AddressesAndDomainsFollowPortAndFallbackRules) {
  const std::string fallback(buildProfile().serviceFallbackIP);
  setServers({serverRow("A", " 10.1.1.1 ", 8443), serverRow("B", "10.2.2.2", 443), serverRow("C", fallback, 443),
              serverRow("D", "Node.Example.test", 443), serverRow("E", "node.example.test", 8443),
              serverRow("F", "  ", 8443)},
             6);
  std::lock_guard lock(m->mu);
  ServerAddressesAndDomains got = m->collectServerAddressesAndDomains();
  EXPECT_EQ(got.addresses, (std::vector<std::string>{fallback, "10.1.1.1", fallback, "node.example.test"}));
  EXPECT_EQ(got.domains, (std::vector<std::string>{"domain:node.example.test"}));
}

TEST_F(ServerListTest, ServerIpsHaveNoRepeatsAndKeepTheirOrder) {
  const BuildProfile& p = buildProfile();
  setServers({serverRow("A", "10.1.1.1", 443), serverRow("B", std::string(p.nodes[2].address), 443),
              serverRow("C", "10.1.1.1", 8443), serverRow("D", "host.test", 443)},
             4);
  std::lock_guard lock(m->mu);
  std::vector<std::string> expected{std::string(p.serviceFallbackIP)};
  for (std::string_view node : {p.nodes[2].address, p.nodes[1].address, p.nodes[0].address})
    if (std::find(expected.begin(), expected.end(), node) == expected.end()) expected.emplace_back(node);
  expected.push_back("10.1.1.1");
  EXPECT_EQ(m->getServerIPsLocked(), expected);
}

}  // namespace
}  // namespace tavrix
