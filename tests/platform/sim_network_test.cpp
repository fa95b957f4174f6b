// The simulated host's network model, its iphlpapi/WinINet answers and the "route" tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "platform/hidden_cmd.h"
#include "platform/network.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::uint32_t networkOrder(std::array<std::uint8_t, 4> bytes) {
  std::uint32_t out = 0;
  std::memcpy(&out, bytes.data(), sizeof out);
  return out;
}

std::string dotted(std::uint32_t networkValue) {
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &networkValue, sizeof networkValue);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

bool hasRoute(const std::string& dest, const std::string& mask, const std::string& gateway) {
  for (const auto& r : sim::routes()) {
    if (r.destination == dest && r.mask == mask && r.gateway == gateway) return true;
  }
  return false;
}

class SimNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::setAdmin(true); }
  testing::ScopedSimHost host;
};

TEST_F(SimNetworkTest, FreshHostHasOneEthernetBesideLoopback) {
  auto list = listInterfaces();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Loopback Pseudo-Interface 1");
  EXPECT_TRUE((*list)[0].Loopback);
  EXPECT_EQ((*list)[1].Name, "Ethernet");
  EXPECT_EQ((*list)[1].Index, 7);
  EXPECT_THAT((*list)[1].Addresses, ElementsAre("192.168.1.10/24"));

  const auto info = getAdaptersInfo();
  ASSERT_EQ(info.status, 0u);
  ASSERT_EQ(info.adapters.size(), 1u) << "the loopback interface is no adapter";
  EXPECT_EQ(info.adapters[0].Index, 7u);
  EXPECT_THAT(info.adapters[0].IpAddresses, ElementsAre("192.168.1.10"));
  EXPECT_THAT(info.adapters[0].Gateways, ElementsAre("192.168.1.1"));
}

TEST_F(SimNetworkTest, BestRouteTakesLongestPrefixThenLowestMetric) {
  sim::shapeOneEthernet();
  sim::addRoute({"0.0.0.0", "0.0.0.0", "192.168.1.254", 7, 5});
  sim::addRoute({"203.0.113.0", "255.255.255.0", "192.168.1.200", 7, 50});
  struct Case {
    std::array<std::uint8_t, 4> destination;
    std::string nextHop;
    std::uint32_t metric;
  };
  const std::vector<Case> cases = {
      {{198, 51, 100, 7}, "192.168.1.254", 5},    // two default routes: metric 5 beats 25
      {{203, 0, 113, 9}, "192.168.1.200", 50},    // the /24 beats both defaults
      {{192, 168, 1, 77}, "0.0.0.0", 256},        // on-link subnet
  };
  for (const auto& c : cases) {
    IpForwardRow row;
    ASSERT_EQ(getBestRoute(networkOrder(c.destination), 0, row), 0u);
    EXPECT_EQ(dotted(row.ForwardNextHop), c.nextHop);
    EXPECT_EQ(row.ForwardIfIndex, 7u);
    EXPECT_EQ(row.ForwardMetric1, c.metric);
  }
}

TEST_F(SimNetworkTest, DownAdapterAndNoNetworkGiveNoRoute) {
  sim::shapeOneEthernet();
  sim::setAdapterUp(7, false);
  IpForwardRow row;
  EXPECT_NE(getBestRoute(networkOrder({198, 51, 100, 7}), 0, row), 0u);
  EXPECT_FALSE(udpOutboundLocalAddress("198.51.100.7:53", 1500ms).has_value());

  sim::clearNetwork();
  EXPECT_EQ(getAdaptersInfo().status, 232u);
  auto probe = udpOutboundLocalAddress("198.51.100.7:53", 1500ms);
  ASSERT_FALSE(probe.has_value());
  EXPECT_THAT(probe.error().message, HasSubstr("unreachable network"));
  auto state = internetGetConnectedState();
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->connected);
}

TEST_F(SimNetworkTest, UdpProbeAnswersWithTheRoutedInterfaceAddress) {
  sim::shapeWifiWithVirtualAdapters();
  // The tunnel's default route has the lowest metric, as while a TUN connection runs.
  EXPECT_EQ(udpOutboundLocalAddress("198.51.100.7:53", 1500ms).value_or("<error>"), "10.255.199.1");
  EXPECT_EQ(udpOutboundLocalAddress("192.168.0.9:53", 1500ms).value_or("<error>"), "192.168.0.20");
  EXPECT_EQ(udpOutboundLocalAddress("127.0.0.1:53", 1500ms).value_or("<error>"), "127.0.0.1");
  EXPECT_FALSE(udpOutboundLocalAddress("[::1]:53", 1500ms).has_value());
}

TEST_F(SimNetworkTest, WinInetStateAndNotificationsFollowTheHost) {
  auto state = internetGetConnectedState();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->connected);
  sim::setConnectedState(sim::SimConnectedState{true, kInternetConnectionOffline});
  EXPECT_EQ(internetGetConnectedState()->flags, kInternetConnectionOffline);

  EXPECT_TRUE(internetSetOptionNull(kInternetOptionSettingsChanged));
  EXPECT_TRUE(internetSetOptionNull(kInternetOptionRefresh));
  sim::setWinInetAvailable(false);
  EXPECT_FALSE(internetGetConnectedState().has_value());
  EXPECT_FALSE(internetSetOptionNull(kInternetOptionRefresh));
  EXPECT_THAT(sim::winInetNotifications(), ElementsAre(39u, 37u));

  sim::setIpHelperAvailable(false);
  IpForwardRow row;
  EXPECT_EQ(getBestRoute(networkOrder({198, 51, 100, 7}), 0, row), kErrorProcNotFound);
  EXPECT_EQ(getAdaptersInfo().status, kErrorProcNotFound);
}

TEST_F(SimNetworkTest, RoutePrintHasTheWindowsLayout) {
  sim::shapeOneEthernet();
  sim::addRoute({"0.0.0.0", "0.0.0.0", "192.168.1.254", 7, 50, true});
  const auto run = runHiddenCmd(3s, "route", {"print", "0.0.0.0"});
  ASSERT_TRUE(run.ok()) << run.error->message;
  const std::string expected =
      "===========================================================================\n"
      "Interface List\n"
      "  7...00 15 5d 01 02 07 ......Intel(R) Ethernet Connection I219-V\n"
      "  1...........................Software Loopback Interface 1\n"
      "===========================================================================\n"
      "\n"
      "IPv4 Route Table\n"
      "===========================================================================\n"
      "Active Routes:\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\n"
      "          0.0.0.0          0.0.0.0    192.168.1.254    192.168.1.10     50\n"
      "===========================================================================\n"
      "Persistent Routes:\n"
      "  Network Address          Netmask  Gateway Address  Metric\n"
      "          0.0.0.0          0.0.0.0    192.168.1.254      50\n"
      "\n"
      "IPv6 Route Table\n"
      "===========================================================================\n"
      "Active Routes:\n"
      "  None\n"
      "===========================================================================\n"
      "Persistent Routes:\n"
      "  None\n";
  EXPECT_EQ(run.output, expected);

  const auto all = runHiddenCmd(3s, "ROUTE.EXE", {"PRINT"});
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(all.output, HasSubstr("      192.168.1.0    255.255.255.0          On-link    192.168.1.10    256\n"));
  EXPECT_THAT(all.output, HasSubstr("        127.0.0.0        255.0.0.0          On-link       127.0.0.1    331\n"));
}

TEST_F(SimNetworkTest, RouteAddChangeDeleteSucceedAndFailAsOnWindows) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string output;  // a part of it
    bool admin = true;
  };
  const std::string notOnLink =
      "The route addition failed: Either the interface index is wrong or the gateway does not lie on the same "
      "network as the interface.";
  const std::vector<Case> cases = {
      {"add", {"add", "10.8.0.0", "mask", "255.255.0.0", "192.168.1.1", "metric", "5"}, 0, " OK!\n"},
      {"add twice", {"add", "192.168.1.10", "mask", "255.255.255.255", "192.168.1.10"}, 1,
       "The route addition failed: The object already exists."},
      {"add with host bits", {"add", "10.8.0.1", "mask", "255.255.0.0", "192.168.1.1"}, 1,
       "The route addition failed: The specified mask parameter is invalid. (Destination & Mask) != Destination."},
      {"add off-link gateway", {"add", "10.9.0.0", "mask", "255.255.0.0", "10.0.0.1"}, 1, notOnLink},
      {"add on unknown interface", {"add", "10.9.0.0", "mask", "255.255.0.0", "192.168.1.1", "if", "99"}, 1,
       notOnLink},
      {"add bad destination", {"add", "1.2.3.x", "192.168.1.1"}, 1, "route: bad destination address 1.2.3.x"},
      {"add bad gateway", {"add", "1.2.3.0", "mask", "255.255.255.0", "gw"}, 1, "route: bad gateway address gw"},
      {"add bad metric", {"add", "1.2.3.0", "mask", "255.255.255.0", "192.168.1.1", "metric", "0"}, 1,
       "route: bad metric value 0"},
      {"add without gateway", {"add", "1.2.3.0", "mask", "255.255.255.0"}, 1, "Manipulates network routing tables."},
      {"add needs elevation", {"add", "10.8.0.0", "mask", "255.255.0.0", "192.168.1.1"}, 1,
       "The requested operation requires elevation.", false},
      {"change", {"change", "0.0.0.0", "mask", "0.0.0.0", "192.168.1.254", "metric", "3"}, 0, " OK!\n"},
      {"change missing", {"change", "10.77.0.0", "mask", "255.255.0.0", "192.168.1.1"}, 1,
       "The route change failed: Element not found."},
      {"delete missing", {"delete", "0.0.0.0", "10.255.199.2"}, 1, "The route deletion failed: Element not found."},
      {"delete", {"delete", "0.0.0.0", "mask", "0.0.0.0", "192.168.1.1"}, 0, " OK!\n"},
      {"unknown command", {"frobnicate"}, 1, "Manipulates network routing tables."},
      {"no command", {}, 1, "Manipulates network routing tables."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::shapeOneEthernet();
    sim::setAdmin(c.admin);
    const auto run = runHiddenCmd(3s, "route", c.args);
    EXPECT_THAT(run.output, HasSubstr(c.output));
    EXPECT_EQ(run.ok(), c.exitCode == 0);
    const auto records = sim::commandRuns();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().exitCode, c.exitCode);
  }
}

TEST_F(SimNetworkTest, RouteChangesReachTheModel) {
  sim::shapeOneEthernet();
  ASSERT_TRUE(runHiddenCmd(3s, "route", {"add", "10.8.0.0", "mask", "255.255.0.0", "192.168.1.1", "metric", "5"}).ok());
  ASSERT_TRUE(runHiddenCmd(3s, "route", {"change", "10.8.0.0", "mask", "255.255.0.0", "192.168.1.254"}).ok());
  EXPECT_TRUE(hasRoute("10.8.0.0", "255.255.0.0", "192.168.1.254"));
  EXPECT_FALSE(hasRoute("10.8.0.0", "255.255.0.0", "192.168.1.1"));
  // Delete without a mask takes every route of that destination through the gateway.
  sim::addAdapter({30, "tavrix_tun", "Wintun Userspace Tunnel", {"10.255.199.1/30"}, "", true, 0}, 0);
  for (auto [dest, mask] : {std::pair{"0.0.0.0", "0.0.0.0"}, {"0.0.0.0", "128.0.0.0"}, {"128.0.0.0", "128.0.0.0"}}) {
    ASSERT_TRUE(runHiddenCmd(3s, "route", {"add", dest, "mask", mask, "10.255.199.2"}).ok());
  }
  ASSERT_TRUE(runHiddenCmd(3s, "route", {"delete", "0.0.0.0", "10.255.199.2"}).ok());
  EXPECT_FALSE(hasRoute("0.0.0.0", "0.0.0.0", "10.255.199.2"));
  EXPECT_FALSE(hasRoute("0.0.0.0", "128.0.0.0", "10.255.199.2"));
  EXPECT_TRUE(hasRoute("128.0.0.0", "128.0.0.0", "10.255.199.2"));
  EXPECT_TRUE(hasRoute("0.0.0.0", "0.0.0.0", "192.168.1.1")) << "the physical default route stays";
}

// The process's current folder moved for the life of the object, as the boot moves it into the
// client's own folder.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path saved_;
};

TEST_F(SimNetworkTest, ToolsRunFromTheSystemFolderOnlyNeverFromTheCurrentFolder) {
  sim::shapeOneEthernet();
  // Another program of the user planted "route.exe" in the current folder; run, it would leave a mark.
  testing::TempDir userFolder;
  const std::filesystem::path planted = userFolder.path() / "route.exe";
  const std::filesystem::path mark = userFolder.path() / "planted-route-ran";
  ASSERT_TRUE(writeFile(planted, "#!/bin/sh\ntouch '" + mark.string() + "'\n"));
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  ScopedWorkingFolder inUserFolder(userFolder.path());

  const auto run = runHiddenCmd(3s, "route", {"print"});
  ASSERT_TRUE(run.ok()) << run.error->message;
  EXPECT_THAT(run.output, HasSubstr("IPv4 Route Table"));
  ASSERT_FALSE(sim::commandRuns().empty());
  EXPECT_EQ(sim::commandRuns().back().path, "C:\\Windows\\System32\\route.exe");

  for (const std::string& named : {std::string(".\\route.exe"), std::string("./route"), planted.string(),
                                   std::string("C:route.exe"), std::string("C:\\Users\\Public\\route.exe")}) {
    SCOPED_TRACE(named);
    const auto refused = runHiddenCmd(3s, named, {"print"});
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error->message, HasSubstr("named without a folder or drive"));
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(sim::commandRuns().back().path, "") << "nothing was started";
  }
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST_F(SimNetworkTest, UnknownProgramsFailToStartAndHungOnesAreEndedAtTheLimit) {
  const auto missing = runHiddenCmd(1s, "frobnicate.exe", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error->message, HasSubstr("The system cannot find the file specified."));

  sim::setCommandDelay("route", 10s);
  const auto start = std::chrono::steady_clock::now();
  const auto hung = runHiddenCmd(50ms, "route", {"print"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(hung.ok());
  EXPECT_THAT(hung.error->message, HasSubstr("did not finish within 50 ms"));
  const auto records = sim::commandRuns();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].program, "route");
  EXPECT_EQ(records[1].limitMs, 50);
  EXPECT_TRUE(records[1].timedOut);
}

}  // namespace
}  // namespace tavrix::platform
