// The TUN environment on the simulated host: which console commands run (with their time limits),
// what the route table of the model holds afterwards, and the strong host model of the interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/text.h"
#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/hidden_cmd.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "support/temp_dir.h"
#include "winnet/tun_environment.h"
#include "winnet/tun_record.h"

namespace tavrix {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr int kEthernetIndex = 7;
constexpr int kWifiIndex = 12;
constexpr int kTunIndex = 30;

// "limit program arg arg ..." for every recorded command, in order.
std::vector<std::string> tunCommandLines() {
  std::vector<std::string> out;
  for (const auto& run : sim::commandRuns()) {
    std::string line = strf("%lld %s", run.limitMs, run.program.c_str());
    for (const auto& arg : run.args) line += " " + arg;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> tunCommandLinesStartingWith(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : tunCommandLines()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

std::string routeText(const sim::SimRoute& r) {
  return strf("%s/%s via %s if %d metric %d", r.destination.c_str(), r.mask.c_str(), r.gateway.c_str(), r.ifIndex,
              r.metric);
}

std::vector<std::string> tunRouteTexts() {
  std::vector<std::string> out;
  for (const auto& r : sim::routes()) out.push_back(routeText(r));
  return out;
}

PhysicalRouteInfo wifiRoute() { return PhysicalRouteInfo{"Wi-Fi", kWifiIndex, "192.168.0.1"}; }

// Wi-Fi with its default route, and the TUN adapter as the core brings it up: its address only.
void shapeWifiAndTunAdapter() {
  sim::clearNetwork();
  sim::addAdapter(sim::SimAdapter{kWifiIndex, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", {"192.168.0.20/24"},
                                  "192.168.0.1"});
  sim::addAdapter(sim::SimAdapter{kTunIndex, "tavrix_tun", "Wintun Userspace Tunnel", {"10.255.199.1/30"}, ""});
}

class TunEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::setAdmin(true);
    shapeWifiAndTunAdapter();
    TunTimings fast;
    fast.captureRecheckDelay = std::chrono::milliseconds(1);
    fast.adapterLookupAttempts = 3;
    fast.adapterLookupInterval = std::chrono::milliseconds(1);
    setTunTimings(fast);
  }
  void TearDown() override {
    TeardownTunRouting();
    waitForTunCaptureRouteChecks();
    setTunTimings(TunTimings{});
    setTunHostResolver({});
  }
  testing::ScopedSimHost host;
};

Result<std::vector<std::string>> answerFromTable(const std::string& host) {
  if (host == "two.example") return std::vector<std::string>{"5.6.7.8", "2001:db8::1", "5.6.7.9", "127.0.0.2"};
  if (host == "slow.example") {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::vector<std::string>{"9.9.9.9"};
  }
  return fail("could not resolve host " + host);
}

TEST(TunBypassAddressSet, LiteralsNamesAndExclusions) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"duplicates, TUN subnet, loopback and IPv6 drop out",
       {"1.2.3.4", "1.2.3.4 ", "10.255.199.9", "127.0.0.1", "::1"},
       {"1.2.3.4"}},
      {"an IPv4-mapped literal counts as its IPv4 address", {"::ffff:5.6.7.8", "5.6.7.8", "  ", ""}, {"5.6.7.8"}},
      {"a name yields its IPv4 answers only", {"two.example"}, {"5.6.7.8", "5.6.7.9"}},
      {"a name that does not resolve yields none", {"missing.example", "1.1.1.1"}, {"1.1.1.1"}},
      {"a name slower than the limit yields none", {"slow.example", "2.2.2.2"}, {"2.2.2.2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunBypassAddressSet(c.entries, answerFromTable, std::chrono::milliseconds(100)), c.expected) << c.name;
  }
}

TEST_F(TunEnvironmentTest, PreparationAddsServerHostRoutesAndStrongHostModel) {
  sim::setIpInterfaceSettings(platform::kFamilyIPv4, kWifiIndex, {true, true});
  setTunHostResolver(answerFromTable);
  PrepareTunEnvironment({"1.2.3.4", "two.example", "10.255.199.9"}, wifiRoute());

  EXPECT_TRUE(isTunRoutingActive());
  EXPECT_THAT(tunBypassRouteIPsSnapshot(), UnorderedElementsAre("1.2.3.4", "5.6.7.8", "5.6.7.9"));
  for (const char* server : {"1.2.3.4", "5.6.7.8", "5.6.7.9"}) {
    EXPECT_THAT(tunRouteTexts(), Contains(strf("%s/255.255.255.255 via 192.168.0.1 if 12 metric 1", server)));
    EXPECT_THAT(tunCommandLines(),
                Contains(strf("1500 route add %s mask 255.255.255.255 192.168.0.1 metric 1 IF 12", server)));
  }
  const auto lines = tunCommandLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1500 sc.exe config NetSetupSvc start= demand");
  EXPECT_EQ(lines[1], "2000 net.exe start NetSetupSvc");
  EXPECT_THAT(lines, Contains("1500 netsh interface ipv4 set interface 12 weakhostsend=disabled forwarding=disabled"));
  EXPECT_THAT(lines, Contains("1500 netsh interface ipv6 set interface 12 weakhostsend=disabled forwarding=disabled"));
  EXPECT_THAT(lines, Contains("800 netsh interface ipv4 delete arpcache"));
  const auto strong = sim::ipInterfaceSettings(platform::kFamilyIPv4, kWifiIndex);
  EXPECT_FALSE(strong.weakHostSend);
  EXPECT_FALSE(strong.forwarding);
  EXPECT_EQ(platform::regGetDword(platform::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                  "DisableUserTOSSetting")
                .value_or(99),
            0u);
  EXPECT_EQ(sim::timerResolutionRequests(), 1);
  EXPECT_EQ(GetCachedPhysicalRoute(), wifiRoute());
}

TEST_F(TunEnvironmentTest, ExistingHostRouteIsUpdatedWithChange) {
  sim::addRoute(sim::SimRoute{"1.2.3.4", "255.255.255.255", "192.168.0.1", kWifiIndex, 40});
  // Preparation starts with a teardown that knows nothing of this route, so it is still there.
  PrepareTunEnvironment({"1.2.3.4"}, wifiRoute());
  EXPECT_THAT(tunCommandLinesStartingWith("1500 route "),
              ElementsAre("1500 route add 1.2.3.4 mask 255.255.255.255 192.168.0.1 metric 1 IF 12",
                          "1500 route change 1.2.3.4 mask 255.255.255.255 192.168.0.1 metric 1 IF 12"));
  EXPECT_THAT(tunRouteTexts(), Contains("1.2.3.4/255.255.255.255 via 192.168.0.1 if 12 metric 1"));
}

TEST_F(TunEnvironmentTest, WithoutUsableRouteOnlyTheFirstStepsRun) {
  struct Case {
    std::string name;
    std::optional<PhysicalRouteInfo> route;
  };
  const std::vector<Case> cases = {
      {"no route", std::nullopt},
      {"no gateway", PhysicalRouteInfo{"Wi-Fi", kWifiIndex, ""}},
      {"no index", PhysicalRouteInfo{"Wi-Fi", 0, "192.168.0.1"}},
  };
  for (const auto& c : cases) {
    TeardownTunRouting();
    const auto routesBefore = tunRouteTexts();
    const std::size_t runsBefore = sim::commandRuns().size();
    PrepareTunEnvironment({"1.2.3.4"}, c.route);
    EXPECT_TRUE(isTunRoutingActive()) << c.name;
    EXPECT_THAT(tunBypassRouteIPsSnapshot(), IsEmpty()) << c.name;
    EXPECT_EQ(tunRouteTexts(), routesBefore) << c.name;
    EXPECT_EQ(GetCachedPhysicalRoute(), std::nullopt) << c.name;
    const auto lines = tunCommandLines();
    EXPECT_EQ(lines.back(), "800 netsh interface ipv4 delete arpcache") << c.name;
    for (std::size_t i = runsBefore; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], Not(::testing::HasSubstr("weakhostsend=disabled"))) << c.name;
      EXPECT_THAT(lines[i], Not(::testing::HasSubstr("route add"))) << c.name;
    }
  }
  EXPECT_EQ(sim::timerResolutionRequests(), 0);
}

TEST_F(TunEnvironmentTest, SecondPreparationLeavesOneSetOfRoutes) {
  PrepareTunEnvironment({"1.2.3.4"}, wifiRoute());
  PrepareTunEnvironment({"1.2.3.4", "5.6.7.8"}, wifiRoute());
  const auto routes = tunRouteTexts();
  EXPECT_EQ(std::count_if(routes.begin(), routes.end(), [](const std::string& r) { return r.starts_with("1.2.3.4/"); }),
            1);
  EXPECT_THAT(tunCommandLines(), Contains("1200 route delete 1.2.3.4"));
  EXPECT_THAT(tunBypassRouteIPsSnapshot(), UnorderedElementsAre("1.2.3.4", "5.6.7.8"));
  EXPECT_EQ(sim::timerResolutionRequests(), 1);
}

TEST_F(TunEnvironmentTest, AdapterSettingsAndCaptureRoutes) {
  PrepareTunEnvironment({"1.2.3.4"}, wifiRoute());
  ApplyTunAdapterPriority();
  waitForTunCaptureRouteChecks();
  EXPECT_THAT(tunCommandLinesStartingWith("1500 netsh interface ipv"),
              UnorderedElementsAre(
                  "1500 netsh interface ipv4 set interface 12 weakhostsend=disabled forwarding=disabled",
                  "1500 netsh interface ipv6 set interface 12 weakhostsend=disabled forwarding=disabled",
                  "1500 netsh interface ipv4 set interface 30 forwarding=disabled metric=1",
                  "1500 netsh interface ipv6 set interface 30 forwarding=disabled metric=1",
                  "1500 netsh interface ipv6 set interface 30 routerdiscovery=disabled",
                  "1500 netsh interface ipv4 set interface 30 netbios=disabled",
                  "1500 netsh interface ipv4 set dnsservers 30 static 10.255.199.2 primary validate=no",
                  "1500 netsh interface ipv6 set dnsservers 30 static ::1 primary validate=no"));
  for (const auto& row : kTunCaptureRoutes) {
    EXPECT_THAT(tunCommandLines(), Contains(strf("2000 route add %s mask %s 10.255.199.2 metric 1 if 30", row.routeDest,
                                                 row.routeMask)));
    EXPECT_THAT(tunCommandLines(), Contains(strf("2000 netsh interface ipv4 add route %s tavrix_tun 10.255.199.2 "
                                                 "metric=1 store=active",
                                                 row.netshPrefix)));
    EXPECT_THAT(tunRouteTexts(), Contains(strf("%s/%s via 10.255.199.2 if 30 metric 1", row.routeDest, row.routeMask)));
  }
  // The check after setup lists the routes with netsh.
  EXPECT_THAT(tunCommandLines(), Contains("2000 netsh interface ipv4 show route"));
}

TEST_F(TunEnvironmentTest, CheckAfterSetupAddsAMissingCaptureRouteAlone) {
  PrepareTunEnvironment({"1.2.3.4"}, wifiRoute());
  std::size_t runsBeforeCheck = 0;
  {
    // The check waits for the lock: the route goes missing between the setup and the check.
    std::lock_guard lock(tunRouteMu);
    SetupTunCaptureRoutes();
    ASSERT_TRUE(platform::runHiddenCmd(std::chrono::milliseconds(500), "route", {"delete", "64.0.0.0", "mask", "192.0.0.0"})
                    .ok());
    runsBeforeCheck = sim::commandRuns().size();
  }
  waitForTunCaptureRouteChecks();
  const auto lines = tunCommandLines();
  EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(runsBeforeCheck), lines.end()),
              ElementsAre("2000 netsh interface ipv4 show route",
                          "2000 route add 64.0.0.0 mask 192.0.0.0 10.255.199.2 metric 1 if 30",
                          "2000 netsh interface ipv4 add route 64.0.0.0/2 tavrix_tun 10.255.199.2 metric=1 store=active"));
  EXPECT_THAT(tunRouteTexts(), Contains("64.0.0.0/192.0.0.0 via 10.255.199.2 if 30 metric 1"));
}

TEST_F(TunEnvironmentTest, AdapterMissingSkipsSettingsAndCaptureRoutes) {
  sim::clearNetwork();
  sim::addAdapter(sim::SimAdapter{kEthernetIndex, "Ethernet", "Intel(R) Ethernet Connection", {"192.168.1.10/24"},
                                  "192.168.1.1"});
  PrepareTunEnvironment({"1.2.3.4"}, PhysicalRouteInfo{"Ethernet", kEthernetIndex, "192.168.1.1"});
  const std::size_t runsBefore = sim::commandRuns().size();
  ApplyTunAdapterPriority();
  const auto lines = tunCommandLines();
  EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(runsBefore), lines.end()),
              ElementsAre(
                  // The NRPT purge's own ARP flush and the node host routes, then the adapter's flush.
                  "800 netsh interface ipv4 delete arpcache", "500 route delete 127.0.4.1",
                  "500 route delete 127.2.0.1", "500 route delete 127.0.3.1", "800 netsh interface ipv4 delete arpcache"));
}

TEST_F(TunEnvironmentTest, CaptureRoutesOnlyWhileRoutingIsPrepared) {
  ApplyTunAdapterPriority();
  EXPECT_THAT(tunCommandLinesStartingWith("2000 route add"), IsEmpty());
  EXPECT_THAT(tunCommandLines(), Contains("1500 netsh interface ipv4 set interface 30 netbios=disabled"));
}

TEST_F(TunEnvironmentTest, TeardownRestoresTheRouteTable) {
  sim::setIpInterfaceSettings(platform::kFamilyIPv4, kWifiIndex, {true, false});
  const auto before = tunRouteTexts();
  PrepareTunEnvironment({"1.2.3.4", "5.6.7.8"}, wifiRoute());
  ApplyTunAdapterPriority();
  waitForTunCaptureRouteChecks();
  ASSERT_NE(tunRouteTexts(), before);

  TeardownTunRouting();
  EXPECT_EQ(tunRouteTexts(), before);
  EXPECT_FALSE(isTunRoutingActive());
  EXPECT_THAT(tunBypassRouteIPsSnapshot(), IsEmpty());
  EXPECT_EQ(GetCachedPhysicalRoute(), std::nullopt);
  EXPECT_EQ(sim::timerResolutionRequests(), 0);
  // The interface has back what it had: weak host send on for IPv4 only, forwarding off.
  EXPECT_EQ(sim::ipInterfaceSettings(platform::kFamilyIPv4, kWifiIndex), (sim::SimIpInterfaceSettings{true, false}));
  EXPECT_EQ(sim::ipInterfaceSettings(platform::kFamilyIPv6, kWifiIndex), (sim::SimIpInterfaceSettings{false, false}));
  EXPECT_FALSE(std::filesystem::exists(GetSafeAppDir() / kTunRecordFile)) << "the teardown's record is gone with it";
  for (const auto& row : kTunCaptureRoutes) {
    EXPECT_THAT(tunCommandLines(), Contains(strf("500 route delete %s mask %s 10.255.199.2", row.routeDest, row.routeMask)));
    EXPECT_THAT(tunCommandLines(), Contains(strf("500 netsh interface ipv4 delete route %s tavrix_tun", row.netshPrefix)));
  }
  // A second teardown finds nothing more to undo.
  TeardownTunRouting();
  EXPECT_EQ(tunRouteTexts(), before);
  EXPECT_EQ(sim::timerResolutionRequests(), 0);
}

TEST_F(TunEnvironmentTest, TeardownDeletesOnlyExtraEntriesThatAreAddresses) {
  TeardownTunRouting({"5.6.7.8", "example.com", "1.2.3.4 mask 0.0.0.0"});
  EXPECT_THAT(tunCommandLinesStartingWith("2000 route delete"), ElementsAre("2000 route delete 5.6.7.8"));
}

TEST_F(TunEnvironmentTest, OrphanPurgeRemovesWhatACrashLeft) {
  PrepareTunEnvironment({"1.2.3.4"}, wifiRoute());
  ApplyTunAdapterPriority();
  waitForTunCaptureRouteChecks();
  const std::size_t runsWhileActive = sim::commandRuns().size();
  PurgeOrphanTunRoutes();
  EXPECT_EQ(sim::commandRuns().size(), runsWhileActive) << "nothing runs while TUN routing is active";

  // A killed client: the flag of a new process is clear, the routes are still in the table.
  {
    std::lock_guard lock(tunRouteMu);
    setTunRoutingActive(false);
  }
  PurgeOrphanTunRoutes();
  EXPECT_THAT(tunRouteTexts(), Not(Contains("0.0.0.0/128.0.0.0 via 10.255.199.2 if 30 metric 1")));
  EXPECT_THAT(tunRouteTexts(), Not(Contains("128.0.0.0/128.0.0.0 via 10.255.199.2 if 30 metric 1")));
  const auto lines = tunCommandLines();
  EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(runsWhileActive), lines.end()),
              ElementsAre("500 route delete 0.0.0.0 mask 0.0.0.0 0.0.0.0 if 30",
                          "500 route delete 0.0.0.0 mask 0.0.0.0 10.255.199.1 if 30",
                          "500 route delete 0.0.0.0 mask 128.0.0.0 if 30",
                          "500 route delete 128.0.0.0 mask 128.0.0.0 if 30",
                          "1200 netsh interface ipv4 delete route 0.0.0.0/0 tavrix_tun",
                          "1200 netsh interface ipv4 delete route 0.0.0.0/1 tavrix_tun",
                          "1200 netsh interface ipv4 delete route 128.0.0.0/1 tavrix_tun"));
}

TEST_F(TunEnvironmentTest, TheNextStartUndoesWhatAKilledRunPrepared) {
  sim::setIpInterfaceSettings(platform::kFamilyIPv4, kWifiIndex, {true, false});
  PrepareTunEnvironment({"1.2.3.4"}, wifiRoute());
  ApplyTunAdapterPriority();
  waitForTunCaptureRouteChecks();
  ASSERT_THAT(tunRouteTexts(), Contains(HasSubstr("1.2.3.4/255.255.255.255 via 192.168.0.1")));

  // The client is killed: its adapter goes with its core, and the next process knows nothing of
  // what this one prepared but what it wrote down.
  sim::removeAdapter(30);
  {
    std::lock_guard lock(tunRouteMu);
    setTunRoutingActive(false);
  }
  RecoverTunEnvironmentAfterCrash();
  EXPECT_THAT(tunRouteTexts(), Not(Contains(HasSubstr("1.2.3.4/"))));
  const auto rules = sim::firewallRules();
  EXPECT_TRUE(std::none_of(rules.begin(), rules.end(), [](const auto& r) { return r.name == "Tavrix_Block_IPv6_Leak"; }));
  EXPECT_EQ(sim::ipInterfaceSettings(platform::kFamilyIPv4, kWifiIndex), (sim::SimIpInterfaceSettings{true, false}));
  EXPECT_EQ(sim::ipInterfaceSettings(platform::kFamilyIPv6, kWifiIndex), (sim::SimIpInterfaceSettings{false, false}));

  // Undone once: without a record the next start runs nothing.
  const std::size_t runs = sim::commandRuns().size();
  RecoverTunEnvironmentAfterCrash();
  EXPECT_EQ(sim::commandRuns().size(), runs);
}

// The record lives in the user's writable folder: any process of the user can write it. The
// next elevated start acts on a record only when all of it is what a preparation writes; from any
// other record nothing runs, and the start runs just its fixed teardown.
TEST_F(TunEnvironmentTest, TheNextStartRefusesARecordItDidNotWrite) {
  const auto recoveryLines = [](const std::string& record) {
    EXPECT_TRUE(platform::writeFileAtomic(GetSafeAppDir() / kTunRecordFile, record));
    const std::size_t before = sim::commandRuns().size();
    RecoverTunEnvironmentAfterCrash();
    auto lines = tunCommandLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::vector<std::string> fixedTeardown = recoveryLines("{}");
  ASSERT_FALSE(fixedTeardown.empty());

  const std::string wifiBoth = R"({"ipv4":{"weakHostSend":true,"forwarding":true},"ipv6":{"weakHostSend":true,"forwarding":true}})";
  struct Case {
    std::string name;
    std::string record;
    std::vector<std::string> fromRecord;  // the commands the record may add to the fixed teardown
  };
  const std::vector<Case> cases = {
      {"a preparation's own record is undone", R"({"serverHostRoutes":["1.2.3.4","2001:db8::7"]})",
       {"1200 route delete 1.2.3.4", "1200 route delete 2001:db8::7"}},
      {"a wildcard route", R"({"serverHostRoutes":["*"]})", {}},
      {"a list that is not all addresses", R"({"serverHostRoutes":["1.2.3.4","0.0.0.0"]})", {}},
      {"arguments inside an entry", R"({"serverHostRoutes":["1.2.3.4 mask 0.0.0.0"]})", {}},
      {"an entry that is not text", R"({"serverHostRoutes":[["1.2.3.4"]]})", {}},
      {"the list alone", R"(["*"])", {}},
      {"an interface this host does not have", R"({"interfaces":{"99":)" + wifiBoth + "}}", {}},
      {"an interface index with extra text", R"({"interfaces":{"12 if 1":)" + wifiBoth + "}}", {}},
      {"a negative interface index", R"({"interfaces":{"-12":)" + wifiBoth + "}}", {}},
      {"a setting that is not a switch", R"({"interfaces":{"12":{"ipv4":{"weakHostSend":"enabled","forwarding":true}}}})", {}},
      {"an unknown family", R"({"interfaces":{"12":{"ipx":{"weakHostSend":true,"forwarding":true}}}})", {}},
      {"an unknown member", R"({"serverHostRoutes":["1.2.3.4"],"commands":["route delete *"]})", {}},
      {"not JSON", R"({"serverHostRoutes":["1.2.3.4")", {}},
      {"oversized", R"({"serverHostRoutes":[)" + std::string(70000, ' ') + R"("1.2.3.4"]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setIpInterfaceSettings(platform::kFamilyIPv4, kWifiIndex, {false, false});
    std::vector<std::string> expected = fixedTeardown;
    expected.insert(expected.end(), c.fromRecord.begin(), c.fromRecord.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recoveryLines(c.record), expected);
    EXPECT_EQ(sim::ipInterfaceSettings(platform::kFamilyIPv4, kWifiIndex), (sim::SimIpInterfaceSettings{false, false}))
        << "a refused record's interface settings were written";
    EXPECT_FALSE(TunRecordExists()) << "the record stays after the start's teardown";
  }
}

TEST_F(TunEnvironmentTest, StrongHostModelThroughTheApiOrNetsh) {
  const std::string netshV4 = "1200 netsh interface ipv4 set interface 12 weakhostsend=disabled forwarding=disabled";
  const std::string netshV6 = "1200 netsh interface ipv6 set interface 12 weakhostsend=disabled forwarding=disabled";
  struct Case {
    std::string name;
    int index;
    sim::SimIpInterfaceSettings v6Before;
    bool apiAvailable;
    bool writeRefused;
    bool expectedChanged;
    std::vector<std::string> expectedCommands;
  };
  const std::vector<Case> cases = {
      {"index 0 does nothing", 0, {true, true}, true, false, false, {}},
      {"weak host send on IPv6 is switched off", kWifiIndex, {true, false}, true, false, true, {}},
      {"forwarding on IPv6 is switched off", kWifiIndex, {false, true}, true, false, true, {}},
      {"already strong: nothing written", kWifiIndex, {false, false}, true, false, false, {}},
      {"no API: netsh", kWifiIndex, {true, true}, false, false, false, {netshV4, netshV6}},
      {"refused write: netsh", kWifiIndex, {true, true}, true, true, false, {netshV4, netshV6}},
      {"unknown interface: netsh", 99, {false, false}, true, false, false,
       {"1200 netsh interface ipv4 set interface 99 weakhostsend=disabled forwarding=disabled",
        "1200 netsh interface ipv6 set interface 99 weakhostsend=disabled forwarding=disabled"}},
  };
  for (const auto& c : cases) {
    sim::setIpInterfaceSettings(platform::kFamilyIPv6, kWifiIndex, c.v6Before);
    sim::setIpHelperAvailable(c.apiAvailable);
    sim::setIpInterfaceWriteRefused(c.writeRefused);
    const std::size_t runsBefore = sim::commandRuns().size();
    EXPECT_EQ(EnsureStrongHostModelEnforced(c.index), c.expectedChanged) << c.name;
    const auto lines = tunCommandLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(runsBefore), lines.end()),
              c.expectedCommands)
        << c.name;
    if (c.expectedChanged) {
      const auto after = sim::ipInterfaceSettings(platform::kFamilyIPv6, kWifiIndex);
      EXPECT_FALSE(after.weakHostSend || after.forwarding) << c.name;
    }
  }
  sim::setIpHelperAvailable(true);
}

}  // namespace
}  // namespace tavrix
