// Finding the physical interface on shaped simulated hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "profile/build_profile.h"
#include "support/temp_dir.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

class PhysicalRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCachedPhysicalRoute(std::nullopt); }
  void TearDown() override { SetCachedPhysicalRoute(std::nullopt); }
  testing::ScopedSimHost host;
};

// The host part of an "ip:port" probe target.
std::string hostOf(std::string_view target) { return std::string(target.substr(0, target.rfind(':'))); }

TEST(VirtualInterfaceNames, PatternsMatchWithoutRegardToCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Wintun Userspace Tunnel", true}, {"TAP-Windows Adapter V9", true}, {"Hyper-V Virtual Ethernet Adapter", true},
      {"vEthernet (WSL)", true},         {"tavrix_tun", true},             {"Radmin VPN", true},
      {"ZeroTier One Virtual Port", true}, {"Bluetooth Network Connection", true}, {"NekoRay", true},
      {"Ethernet", false},               {"Wi-Fi", false},                 {"Intel(R) Wi-Fi 6 AX201 160MHz", false},
      {"Realtek PCIe GbE Family Controller", false}, {"", false},
  };
  for (const auto& [name, isVirtual] : cases) EXPECT_EQ(isVirtualInterfaceName(name), isVirtual) << name;
}

TEST(RejectedAddressPrefixes, OwnTunnelAndVirtualRanges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.255.199.2", true}, {"172.18.0.1", true},  {"172.19.255.254", true}, {"26.0.0.1", true},
      {"10.255.198.1", false}, {"172.17.0.1", false}, {"192.168.1.1", false},   {"126.0.0.1", false},
  };
  for (const auto& [ip, rejected] : cases) EXPECT_EQ(hasRejectedAddressPrefix(ip), rejected) << ip;
}

TEST(RoutePrintDefaultGateway, MetricsOnLinkAndFilters) {
  const std::string header =
      "IPv4 Route Table\n"
      "Active Routes:\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\n";
  struct Case {
    std::string name;
    std::string rows;
    std::optional<std::string> localIp;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"smaller metric wins",
       "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 50\n0.0.0.0 0.0.0.0 192.168.1.254 192.168.1.10 25\n",
       "192.168.1.10", "192.168.1.254"},
      {"equal metrics: the first line",
       "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 25\n0.0.0.0 0.0.0.0 192.168.1.254 192.168.1.10 25\n",
       "192.168.1.10", "192.168.1.1"},
      {"On-link is no gateway", "0.0.0.0 0.0.0.0 On-link 192.168.1.10 1\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 90\n",
       "192.168.1.10", "192.168.1.1"},
      {"a non-numeric metric counts as 9999",
       "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 abc\n0.0.0.0 0.0.0.0 192.168.1.254 192.168.1.10 9998\n",
       "192.168.1.10", "192.168.1.254"},
      {"a non-numeric metric beats 10000",
       "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 abc\n0.0.0.0 0.0.0.0 192.168.1.254 192.168.1.10 10000\n",
       "192.168.1.10", "192.168.1.1"},
      {"another interface's line is ignored", "0.0.0.0 0.0.0.0 192.168.0.1 192.168.0.20 1\n", "192.168.1.10", ""},
      {"six fields are no route line", "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 25 x\n", "192.168.1.10", ""},
      {"with the interface filter a tunnel gateway is still refused",
       "0.0.0.0 0.0.0.0 10.255.199.2 10.255.199.1 5\n0.0.0.0 0.0.0.0 127.0.0.1 10.255.199.1 6\n", "10.255.199.1",
       ""},
      {"without it rejected and loopback gateways drop out",
       "0.0.0.0 0.0.0.0 10.255.199.2 10.255.199.1 1\n0.0.0.0 0.0.0.0 127.0.0.1 127.0.0.1 2\n"
       "0.0.0.0 0.0.0.0 26.0.0.1 26.0.0.2 3\n0.0.0.0 0.0.0.0 192.168.0.1 192.168.0.20 40\n",
       std::nullopt, "192.168.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> filter =
        c.localIp ? std::optional<std::string_view>(*c.localIp) : std::nullopt;
    EXPECT_EQ(pickDefaultGateway(header + c.rows, filter), c.expected);
  }
}

TEST_F(PhysicalRouteTest, BestRouteNativeRejectsUnusableNextHops) {
  sim::shapeWifiWithVirtualAdapters();  // the tunnel's default route has the lowest metric
  const auto throughTunnel = GetBestRouteNative("198.51.100.7");
  EXPECT_EQ(throughTunnel.nextHop, "") << "10.255.199.2 is the client's own tunnel";
  EXPECT_EQ(throughTunnel.interfaceIndex, 30);
  const auto onLink = GetBestRouteNative("::ffff:192.168.0.9");
  EXPECT_EQ(onLink.nextHop, "");
  EXPECT_EQ(onLink.interfaceIndex, 12);
  EXPECT_EQ(GetBestRouteNative("2001:db8::1").interfaceIndex, 0);
  EXPECT_EQ(GetBestRouteNative("not an address").interfaceIndex, 0);
  sim::addRoute({"198.51.100.0", "255.255.255.0", "192.168.0.1", 12, 1});
  const auto viaWifi = GetBestRouteNative("198.51.100.7");
  EXPECT_EQ(viaWifi.nextHop, "192.168.0.1");
  EXPECT_EQ(viaWifi.interfaceIndex, 12);
}

TEST_F(PhysicalRouteTest, RejectedGatewaysAreNeverReturned) {
  for (const std::string gateway : {"10.255.199.2", "26.0.0.1", "172.18.0.1", "172.19.0.1"}) {
    SCOPED_TRACE(gateway);
    sim::clearNetwork();
    const std::string address = gateway.substr(0, gateway.rfind('.')) + ".7/24";
    sim::addAdapter({5, "Ethernet 3", "Realtek USB GbE Family Controller", {address}, gateway, true, 0}, 1);
    EXPECT_EQ(GetPhysicalAdapterInfoNative("").gateway, "");
    EXPECT_EQ(GetBestRouteNative("198.51.100.7").nextHop, "");
    EXPECT_EQ(findGatewayForInterface(address.substr(0, address.find('/'))), "");
    EXPECT_EQ(GetPhysicalGateway(), "");
    // The adapter itself is the only candidate; its gateway is never reported.
    auto detected = DetectPhysicalInterface();
    ASSERT_TRUE(detected.has_value()) << detected.error().message;
    EXPECT_EQ(detected->InterfaceIndex, 5);
    EXPECT_EQ(detected->GatewayIP, "");
  }
}

TEST_F(PhysicalRouteTest, VirtualAdaptersAreNeverChosenWhateverTheirGateway) {
  sim::clearNetwork();
  sim::addAdapter({30, "Ethernet 5", "Wintun Userspace Tunnel", {"192.168.77.2/24"}, "192.168.77.1", true, 0}, 1);
  sim::addAdapter({31, "Ethernet 6", "TAP-Windows Adapter V9", {"192.168.78.2/24"}, "192.168.78.1", true, 0}, 2);
  sim::addAdapter({25, "Ethernet 7", "Hyper-V Virtual Ethernet Adapter", {"192.168.79.2/24"}, "192.168.79.1", true, 0},
                  3);
  sim::addAdapter({7, "Ethernet", "Intel(R) Ethernet Connection", {"192.168.1.10/24"}, "192.168.1.1", true, 0}, 50);
  const auto adapter = GetPhysicalAdapterInfoNative("");
  EXPECT_EQ(adapter.gateway, "192.168.1.1");
  EXPECT_EQ(adapter.adapterIndex, 7);
  EXPECT_EQ(GetPhysicalAdapterInfoNative("192.168.77.2").adapterIndex, 0);
  auto detected = DetectPhysicalInterface();
  ASSERT_TRUE(detected.has_value()) << detected.error().message;
  EXPECT_EQ(*detected, (PhysicalRouteInfo{"Ethernet", 7, "192.168.1.1"}));
}

TEST_F(PhysicalRouteTest, DetectsTheOneEthernet) {
  sim::shapeOneEthernet();
  auto detected = DetectPhysicalInterface();
  ASSERT_TRUE(detected.has_value()) << detected.error().message;
  EXPECT_EQ(*detected, (PhysicalRouteInfo{"Ethernet", 7, "192.168.1.1"}));
  auto route = GetPhysicalDefaultRoute();
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->route, *detected);
  EXPECT_EQ(route->localIPv4, "192.168.1.10");
}

TEST_F(PhysicalRouteTest, WifiIsChosenOverWintunAndHyperV) {
  sim::shapeWifiWithVirtualAdapters();
  auto detected = DetectPhysicalInterface();
  ASSERT_TRUE(detected.has_value()) << detected.error().message;
  EXPECT_EQ(*detected, (PhysicalRouteInfo{"Wi-Fi", 12, "192.168.0.1"}));
  EXPECT_EQ(GetPhysicalGateway(), "192.168.0.1");
}

TEST_F(PhysicalRouteTest, TheBestRouteInterfaceOverridesTheProbedOne) {
  // No adapter names a gateway, so the adapter list gives no answer; the probe targets are routed
  // through the Ethernet, the internet through the Wi-Fi.
  sim::clearNetwork();
  sim::addAdapter({7, "Ethernet", "Intel(R) Ethernet Connection", {"192.168.1.10/24"}, "", true, 0});
  sim::addAdapter({12, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201", {"192.168.0.20/24"}, "", true, 0});
  for (std::string_view target : buildProfile().outboundProbeTargets) {
    sim::addRoute({hostOf(target), "255.255.255.255", "192.168.1.1", 7, 1});
  }
  sim::addRoute({"0.0.0.0", "0.0.0.0", "192.168.0.1", 12, 25});
  auto detected = DetectPhysicalInterface();
  ASSERT_TRUE(detected.has_value()) << detected.error().message;
  EXPECT_EQ(*detected, (PhysicalRouteInfo{"Wi-Fi", 12, "192.168.0.1"}));
}

TEST_F(PhysicalRouteTest, WithoutIpHelperTheRouteToolGivesTheGateway) {
  sim::shapeOneEthernet();
  sim::addRoute({"0.0.0.0", "0.0.0.0", "192.168.1.254", 7, 5});
  sim::setIpHelperAvailable(false);
  EXPECT_EQ(GetBestRouteNative("198.51.100.7").interfaceIndex, 0);
  EXPECT_EQ(GetPhysicalAdapterInfoNative("").adapterIndex, 0);
  auto detected = DetectPhysicalInterface();
  ASSERT_TRUE(detected.has_value()) << detected.error().message;
  EXPECT_EQ(*detected, (PhysicalRouteInfo{"Ethernet", 7, "192.168.1.254"}));
  EXPECT_EQ(findGatewayForInterface("192.168.1.10"), "192.168.1.254");
  EXPECT_EQ(findGatewayForInterface("192.168.7.7"), "");
}

TEST_F(PhysicalRouteTest, NoNetworkAtAll) {
  sim::clearNetwork();
  auto detected = DetectPhysicalInterface();
  ASSERT_FALSE(detected.has_value());
  EXPECT_EQ(detected.error().message, "cannot determine outbound local IP via UDP probe");
  auto route = GetPhysicalDefaultRoute();
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error().message, "cannot determine outbound local IP via UDP probe");
  EXPECT_EQ(GetPhysicalGateway(), "");
  EXPECT_TRUE(IsWindowsNetworkOffline());
}

TEST_F(PhysicalRouteTest, OnlyVirtualAdaptersMeanNoPhysicalInterface) {
  sim::clearNetwork();
  sim::addAdapter({30, "tavrix_tun", "Wintun Userspace Tunnel", {"10.255.199.1/30"}, "10.255.199.2", true, 0}, 5);
  auto detected = DetectPhysicalInterface();
  ASSERT_FALSE(detected.has_value());
  EXPECT_EQ(detected.error().message, "physical interface for IP 10.255.199.1 not found");
}

TEST_F(PhysicalRouteTest, InterfaceIPv4ByNameOrFromTheCache) {
  sim::shapeWifiWithVirtualAdapters();
  EXPECT_EQ(GetPhysicalInterfaceIPv4("Wi-Fi"), "192.168.0.20");
  EXPECT_EQ(GetPhysicalInterfaceIPv4(""), "") << "no cached route yet";
  EXPECT_EQ(GetPhysicalInterfaceIPv4("Ethernet 9"), "");
  SetCachedPhysicalRoute(PhysicalRouteInfo{"Wi-Fi", 12, "192.168.0.1"});
  EXPECT_EQ(GetPhysicalInterfaceIPv4(""), "192.168.0.20");
  EXPECT_EQ(GetPhysicalInterfaceIPv4("Ethernet 9"), "192.168.0.20");
}

TEST_F(PhysicalRouteTest, OfflineStateFollowsWinInet) {
  struct Case {
    std::string name;
    std::optional<sim::SimConnectedState> state;
    bool available;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"connected", std::nullopt, true, false},
      {"not connected", sim::SimConnectedState{false, 0}, true, true},
      {"offline flag", sim::SimConnectedState{true, 0x20}, true, true},
      {"modem only", sim::SimConnectedState{true, 0x01}, true, false},
      {"WinINet missing", sim::SimConnectedState{false, 0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setConnectedState(c.state);
    sim::setWinInetAvailable(c.available);
    EXPECT_EQ(IsWindowsNetworkOffline(), c.offline);
  }
}

}  // namespace
}  // namespace tavrix
