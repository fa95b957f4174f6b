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
  if (buildProfile().name != "local") GTEST_SKIP() << "the local build's node addresses";
  // Row B is the velcor node itself, row C repeats row A.
  setServers({serverRow("A", "10.1.1.1", 443), serverRow("B", "127.0.4.1", 443), serverRow("C", "10.1.1.1", 8443),
              serverRow("D", "host.test", 443)},
             4);
  std::lock_guard lock(m->mu);
  EXPECT_EQ(m->getServerIPsLocked(),
            (std::vector<std::string>{"127.0.0.1", "127.0.4.1", "127.2.0.1", "127.0.3.1", "10.1.1.1"}))
      << "the fallback address, the velcor, dramon and kyravel nodes, then the servers' own addresses";
}

}  // namespace
}  // namespace tavrix
