// The leak oracle: sim::classifyPacket decides route, firewall and exit adapter of a packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "support/temp_dir.h"

namespace tavrix::sim {
namespace {

// Wi-Fi with IPv6 (global address and gateway) and the TUN adapter of a running connection.
void shapeOracleHost() {
  shapeWifiWithVirtualAdapters();
  SimAdapter wifi = adapters().back();
  wifi.addresses.push_back("2001:db8:1::20/64");
  wifi.ipv6Gateway = "fe80::1";
  addAdapter(wifi, 35);
}

SimFirewallRule oracleBlockRule(std::string name, std::string remote, std::string local = "any") {
  SimFirewallRule rule;
  rule.name = std::move(name);
  rule.remoteAddresses = std::move(remote);
  rule.localAddresses = std::move(local);
  return rule;
}

class SimLeakOracleTest : public ::testing::Test {
 protected:
  void SetUp() override { shapeOracleHost(); }
  testing::ScopedSimHost host;
};

TEST_F(SimLeakOracleTest, RouteFirewallAndAdapterDecideThePath) {
  // The tunnel's default route (metric 5) beats Wi-Fi's (35); a host route keeps the server outside.
  addRoute({"203.0.113.7", "255.255.255.255", "192.168.0.1", 12, 1});
  addFirewallRule(oracleBlockRule("KS", "1.0.0.0-9.255.255.255,11.0.0.0-126.255.255.255",
                                  "0.0.0.0-10.255.199.0,10.255.199.4-255.255.255.255"));
  SimFirewallRule allow = oracleBlockRule("Allow", "any");
  allow.action = "allow";
  addFirewallRule(allow);
  SimFirewallRule lanDns = oracleBlockRule("LanDNS6", "fe80::/10");
  lanDns.protocol = "udp";
  lanDns.remotePorts = "53,853";
  addFirewallRule(lanDns);
  addFirewallRule(oracleBlockRule("V6", "0000:0000:0000:0000:0000:0000:0000:0002-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));

  struct Case {
    std::string what;
    Packet packet;
    PacketPath expected;
  };
  using F = PacketFamily;
  using P = PacketProtocol;
  const std::vector<Case> cases = {
      {"loopback", {F::V4, P::Tcp, "", "127.0.0.1", 18809}, PacketPath::StaysLocal},
      {"IPv6 loopback", {F::V6, P::Udp, "", "::1", 53}, PacketPath::StaysLocal},
      {"own address", {F::V4, P::Tcp, "", "192.168.0.20", 80}, PacketPath::StaysLocal},
      {"default route is the tunnel", {F::V4, P::Tcp, "", "198.51.100.7", 443}, PacketPath::EntersTunnel},
      {"server host route leaves physical", {F::V4, P::Tcp, "", "203.0.113.7", 443}, PacketPath::LeavesPhysical},
      {"LAN subnet leaves physical", {F::V4, P::Udp, "", "192.168.0.1", 53}, PacketPath::LeavesPhysical},
      {"bound to Wi-Fi, blocked although an allow rule matches", {F::V4, P::Tcp, "192.168.0.20", "8.8.8.8", 443},
       PacketPath::Blocked},
      {"bound to Wi-Fi, the range's last address", {F::V4, P::Tcp, "192.168.0.20", "126.255.255.255", 443},
       PacketPath::Blocked},
      {"bound to Wi-Fi, the range's first address", {F::V4, P::Tcp, "192.168.0.20", "11.0.0.0", 443},
       PacketPath::Blocked},
      {"bound to Wi-Fi, just before the range", {F::V4, P::Tcp, "192.168.0.20", "10.255.255.255", 443},
       PacketPath::LeavesPhysical},
      {"bound to Wi-Fi, outside the ranges", {F::V4, P::Tcp, "192.168.0.20", "198.51.100.7", 443},
       PacketPath::LeavesPhysical},
      {"IPv6 to the internet", {F::V6, P::Tcp, "", "2606:4700::1111", 443}, PacketPath::Blocked},
      {"IPv6 on-link DNS", {F::V6, P::Udp, "", "fe80::1", 53}, PacketPath::Blocked},
      {"IPv6 link-local other port", {F::V6, P::Udp, "", "fe80::1", 5353}, PacketPath::LeavesPhysical},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPacket(c.packet), c.expected) << c.what;
  }
}

TEST_F(SimLeakOracleTest, WithoutRulesOrRoutes) {
  EXPECT_EQ(classifyPacket({PacketFamily::V6, PacketProtocol::Tcp, "", "2606:4700::1111", 443}),
            PacketPath::LeavesPhysical);
  SimFirewallRule off = oracleBlockRule("Off", "any");
  off.enabled = false;
  addFirewallRule(off);
  SimFirewallRule domainOnly = oracleBlockRule("Domain", "any");
  domainOnly.profiles = "domain";
  addFirewallRule(domainOnly);
  EXPECT_EQ(classifyPacket({PacketFamily::V4, PacketProtocol::Tcp, "192.168.0.20", "198.51.100.7", 443}),
            PacketPath::LeavesPhysical)
      << "a disabled rule and a rule of another profile do not block";
  for (const auto& a : adapters()) setAdapterUp(a.index, false);
  EXPECT_EQ(classifyPacket({PacketFamily::V4, PacketProtocol::Tcp, "", "198.51.100.7", 443}), PacketPath::Blocked);
  EXPECT_THROW(classifyPacket({PacketFamily::V4, PacketProtocol::Tcp, "", "::1", 443}), std::invalid_argument);
}

TEST_F(SimLeakOracleTest, SnapshotSeesEveryChange) {
  const std::string before = networkSnapshot();
  EXPECT_EQ(networkSnapshot(), before);
  addFirewallRule(oracleBlockRule("X", "any"));
  EXPECT_NE(networkSnapshot(), before);
}

}  // namespace
}  // namespace tavrix::sim
