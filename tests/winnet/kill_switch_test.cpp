// The kill switch: the WAN block list, the netsh commands of arming and disarming as the simulated
// host recorded them (with their time limits), the 15 s repeat rule and the core's inbound rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "profile/build_profile.h"
#include "support/temp_dir.h"
#include "winnet/kill_switch.h"
#include "winnet/physical_route.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_state.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kKsBaseRanges =
    "1.0.0.0-9.255.255.255,11.0.0.0-126.255.255.255,128.0.0.0-169.253.255.255,169.255.0.0-172.15.255.255,"
    "172.32.0.0-192.167.255.255,192.169.0.0-223.255.255.255";
constexpr const char* kKsNonTun = "localip=0.0.0.0-10.255.199.0,10.255.199.4-255.255.255.255";
constexpr const char* kKsIpv6Remote =
    "remoteip=0000::-0000:0000:0000:0000:0000:0000:0000:0000,"
    "0000:0000:0000:0000:0000:0000:0000:0002-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff,"
    "fec0::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
constexpr const char* kKsLan4Remote = "remoteip=10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";

// One recorded run as "program|arg|arg...@limit", so argument boundaries stay visible.
std::string ksRendered(const sim::CommandRecord& run) {
  return run.program + "|" + join(run.args, "|") + "@" + std::to_string(run.limitMs);
}

std::string ksFirewall(const std::vector<std::string>& args, long long limitMs) {
  return "netsh|advfirewall|firewall|" + join(args, "|") + "@" + std::to_string(limitMs);
}

std::string ksDelete(const std::string& rule, long long limitMs) {
  return ksFirewall({"delete", "rule", "name=" + rule}, limitMs);
}

TEST(KillSwitchWanBlockList, ServersAreCutOutOfTheBaseRanges) {
  struct Case {
    std::string name;
    std::vector<std::string> servers;
    std::string expected;
  };
  const std::string base = kKsBaseRanges;
  const auto replaced = [&](const std::string& from, const std::string& to) { return replaceFirst(base, from, to); };
  const std::vector<Case> cases = {
      {"no servers: the fixed exemptions of the local build are loopback", {}, base},
      {"a server inside a range splits it", {"100.1.2.3"},
       replaced("11.0.0.0-126.255.255.255", "11.0.0.0-100.1.2.2,100.1.2.4-126.255.255.255")},
      {"the first address of a range leaves the right part", {"11.0.0.0"},
       replaced("11.0.0.0-126.255.255.255", "11.0.0.1-126.255.255.255")},
      {"the last address of a range leaves the left part", {"223.255.255.255"},
       replaced("192.169.0.0-223.255.255.255", "192.169.0.0-223.255.255.254")},
      {"both ends of one range, given in any order", {"9.255.255.255", "1.0.0.0"},
       replaced("1.0.0.0-9.255.255.255", "1.0.0.1-9.255.255.254")},
      {"a single address left is written twice", {"1.0.0.2", "1.0.0.0"},
       replaced("1.0.0.0-9.255.255.255", "1.0.0.1-1.0.0.1,1.0.0.3-9.255.255.255")},
      {"neighbours leave no empty range", {"5.0.0.2", "5.0.0.1"},
       replaced("1.0.0.0-9.255.255.255", "1.0.0.0-5.0.0.0,5.0.0.3-9.255.255.255")},
      {"private, loopback, link-local, multicast and broadcast addresses change nothing",
       {"10.1.1.1", "192.168.1.1", "172.16.0.1", "127.0.0.5", "169.254.1.1", "224.0.0.1", "255.255.255.255"},
       base},
      {"host names, IPv6, 0.0.0.0 and blanks change nothing",
       {"example.com", "2001:db8::1", "0.0.0.0", "", "  ", "1.2.3", "100.1.2.3.4"}, base},
      {"trimmed, duplicated and IPv4-mapped forms count once", {" 100.1.2.3\t", "100.1.2.3", "::ffff:100.1.2.3"},
       replaced("11.0.0.0-126.255.255.255", "11.0.0.0-100.1.2.2,100.1.2.4-126.255.255.255")},
      {"the edges next to the private blocks", {"169.255.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255"},
       "1.0.0.0-9.255.255.255,11.0.0.0-126.255.255.255,128.0.0.0-169.253.255.255,169.255.0.1-172.15.255.254,"
       "172.32.0.1-192.167.255.254,192.169.0.0-223.255.255.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildWanBlockRanges(c.servers), c.expected) << c.name;
}

// A fresh simulated host, the kill switch disarmed and its clock under the test's control.
class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setKillSwitchClock([this] { return now; });
    markTunRouting(false);
    DisableKillSwitchIsolation();
    skipped = sim::commandRuns().size();
  }
  void TearDown() override {
    markTunRouting(false);
    DisableKillSwitchIsolation();
    setKillSwitchClock({});
  }

  static void markTunRouting(bool active) {
    std::lock_guard lock(tunRouteMu);
    setTunRoutingActive(active);
  }

  // The runs since the last call (the first call: since SetUp).
  std::vector<sim::CommandRecord> newRuns() {
    auto runs = sim::commandRuns();
    std::vector<sim::CommandRecord> fresh(runs.begin() + static_cast<std::ptrdiff_t>(skipped), runs.end());
    skipped = runs.size();
    return fresh;
  }
  std::vector<std::string> newRendered() {
    std::vector<std::string> out;
    for (const auto& run : newRuns()) out.push_back(ksRendered(run));
    return out;
  }

  testing::ScopedSimHost host;
  KillSwitchClock::time_point now = KillSwitchClock::time_point{} + 1000h;
  std::size_t skipped = 0;
};

std::vector<std::string> ksWanCreation(const std::string& wanList) {
  const auto add = [&](const std::string& rule) {
    return ksFirewall({"add", "rule", "name=" + rule, "dir=out", "action=block", "profile=any", "enable=yes", kKsNonTun,
                       "remoteip=" + wanList},
                      1000);
  };
  return {ksFirewall({"set", "rule", "name=Tavrix_KS_IPv4", "new", "remoteip=" + wanList, kKsNonTun, "enable=yes"}, 1000),
          add("Tavrix_KS_Temp"), add("Tavrix_KS_IPv4"), ksDelete("Tavrix_KS_Temp", 800)};
}

std::vector<std::string> ksIpv6AndLegacy() {
  return {ksFirewall({"set", "rule", "name=Tavrix_KS_IPv6", "new", "enable=yes", kKsIpv6Remote}, 800),
          ksFirewall({"add", "rule", "name=Tavrix_KS_IPv6", "dir=out", "action=block", "profile=any", "enable=yes",
                      kKsIpv6Remote},
                     800),
          ksDelete("Tavrix-Update-Lockdown", 800), ksDelete("Tavrix-Update-Lockdown-DNS", 800),
          ksDelete("TavrixVPN_KillSwitch_Block", 800)};
}

// The runs of one arming, split into its sequential part (the first `sequential` runs, in order)
// and the parallel IPv6 and legacy part (any order, but the IPv6 rule's "set" before its "add").
void expectKsArming(const std::vector<std::string>& runs, const std::vector<std::string>& sequential) {
  ASSERT_EQ(runs.size(), sequential.size() + ksIpv6AndLegacy().size());
  const std::vector<std::string> head(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(sequential.size()));
  const std::vector<std::string> tail(runs.begin() + static_cast<std::ptrdiff_t>(sequential.size()), runs.end());
  EXPECT_THAT(head, ElementsAreArray(sequential));
  EXPECT_THAT(tail, UnorderedElementsAreArray(ksIpv6AndLegacy()));
  const auto setAt = std::find(tail.begin(), tail.end(), ksIpv6AndLegacy()[0]);
  const auto addAt = std::find(tail.begin(), tail.end(), ksIpv6AndLegacy()[1]);
  EXPECT_LT(setAt, addAt);
}

TEST_F(KillSwitchTest, ArmingOutsideTunDeletesTheLanDnsRulesAndCreatesTheWanRuleBehindATemporaryTwin) {
  EnableKillSwitchIsolationWithServers({"100.1.2.3", "demo-a.test"});
  const std::string wan = buildWanBlockRanges({"100.1.2.3"});
  // The WAN block goes up first: the LAN DNS rules' commands may take seconds.
  std::vector<std::string> sequential = ksWanCreation(wan);
  for (const char* rule : {"Tavrix_KS_LanDNS", "Tavrix_KS_LanDNS_TCP", "Tavrix_KS_LanDNS6", "Tavrix_KS_LanDNS6_TCP"}) {
    sequential.push_back(ksDelete(rule, 800));
  }
  expectKsArming(newRendered(), sequential);

  const KillSwitchState state = killSwitchStateSnapshot();
  EXPECT_EQ(state.lastKillSwitchRanges, wan);
  EXPECT_FALSE(state.killSwitchLanDnsArmed);
  EXPECT_EQ(state.lastKillSwitchApplied, now);
}

TEST_F(KillSwitchTest, ArmingInTunModeRaisesTheWanRuleBeforeTheFourLanDnsRules) {
  markTunRouting(true);
  EnableKillSwitchIsolationWithServers({});
  const auto lanDns = [](const std::string& rule, const std::string& protocol, const std::string& remote, bool ipv4) {
    std::vector<std::string> set = {"set", "rule", "name=" + rule, "new", "enable=yes", remote};
    std::vector<std::string> add = {"add",        "rule",        "name=" + rule,          "dir=out",
                                    "action=block", "profile=any", "enable=yes",          "protocol=" + protocol,
                                    "remoteport=53,853", remote};
    if (ipv4) {
      set.push_back(kKsNonTun);
      add.push_back(kKsNonTun);
    }
    return std::vector<std::string>{ksFirewall(set, 800), ksFirewall(add, 800)};
  };
  std::vector<std::string> sequential = ksWanCreation(kKsBaseRanges);
  for (const auto& pair : {lanDns("Tavrix_KS_LanDNS", "UDP", kKsLan4Remote, true),
                           lanDns("Tavrix_KS_LanDNS_TCP", "TCP", kKsLan4Remote, true),
                           lanDns("Tavrix_KS_LanDNS6", "UDP", "remoteip=fe80::/10", false),
                           lanDns("Tavrix_KS_LanDNS6_TCP", "TCP", "remoteip=fe80::/10", false)}) {
    sequential.insert(sequential.end(), pair.begin(), pair.end());
  }
  expectKsArming(newRendered(), sequential);
  EXPECT_TRUE(killSwitchStateSnapshot().killSwitchLanDnsArmed);
}

TEST_F(KillSwitchTest, AnIdenticalArmingWithin15SecondsRunsNoCommand) {
  struct Case {
    std::string name;
    std::chrono::milliseconds later;
    std::vector<std::string> servers;
    bool tunRouting;
    bool wanLiftedBetween;
    bool runsAgain;
  };
  const std::vector<Case> cases = {
      {"same servers and TUN state just before 15 s", 14999ms, {"100.1.2.3"}, false, false, false},
      {"same servers and TUN state at 15 s", 15000ms, {"100.1.2.3"}, false, false, true},
      {"an address only the profile exempts anyway", 1000ms, {"100.1.2.3", std::string(buildProfile().serviceFallbackIP), "x.test"}, false, false, false},
      {"another server", 1000ms, {"100.1.2.4"}, false, false, true},
      {"TUN routing came up", 1000ms, {"100.1.2.3"}, true, false, true},
      {"the WAN block was lifted in between", 1000ms, {"100.1.2.3"}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    markTunRouting(false);
    DisableKillSwitchIsolation();
    EnableKillSwitchIsolationWithServers({"100.1.2.3"});
    if (c.wanLiftedBetween) DisableEmergencyWanBlockOnly();
    (void)newRuns();
    now += c.later;
    markTunRouting(c.tunRouting);
    EnableKillSwitchIsolationWithServers(c.servers);
    EXPECT_EQ(!newRuns().empty(), c.runsAgain);
    EXPECT_EQ(killSwitchStateSnapshot().lastKillSwitchApplied, c.runsAgain ? now : now - c.later);
  }
}

TEST_F(KillSwitchTest, LiftingTheWanBlockKeepsTheIpv6AndLanDnsRecord) {
  markTunRouting(true);
  EnableKillSwitchIsolationWithServers({"100.1.2.3"});
  (void)newRuns();
  DisableEmergencyWanBlockOnly();
  EXPECT_THAT(newRendered(), ElementsAre(ksDelete("Tavrix_KS_IPv4", 1500), ksDelete("Tavrix_KS_Temp", 1000)));
  const KillSwitchState state = killSwitchStateSnapshot();
  EXPECT_THAT(state.lastKillSwitchRanges, IsEmpty());
  EXPECT_EQ(state.lastKillSwitchApplied, KillSwitchClock::time_point{});
  EXPECT_TRUE(state.killSwitchLanDnsArmed);
}

TEST_F(KillSwitchTest, DisarmingDeletesEveryRuleInParallelAndClearsTheRecord) {
  markTunRouting(true);
  EnableKillSwitchIsolationWithServers({"100.1.2.3"});
  (void)newRuns();
  DisableKillSwitchIsolation();
  std::vector<std::string> expected;
  for (const char* rule : {"Tavrix_KS_IPv4", "Tavrix_KS_IPv6", "Tavrix_KS_LanDNS", "Tavrix_KS_LanDNS_TCP",
                           "Tavrix_KS_LanDNS6", "Tavrix_KS_LanDNS6_TCP", "Tavrix_KS_Temp", "TavrixVPN_KillSwitch_Block",
                           "Tavrix-Update-Lockdown", "Tavrix-Update-Lockdown-DNS"}) {
    expected.push_back(ksDelete(rule, 1500));
  }
  EXPECT_THAT(newRendered(), UnorderedElementsAreArray(expected));
  const KillSwitchState state = killSwitchStateSnapshot();
  EXPECT_THAT(state.lastKillSwitchRanges, IsEmpty());
  EXPECT_FALSE(state.killSwitchLanDnsArmed);
  EXPECT_EQ(state.lastKillSwitchApplied, KillSwitchClock::time_point{});
}

TEST_F(KillSwitchTest, RemovingTheLanDnsRulesClearsOnlyTheirRecord) {
  markTunRouting(true);
  EnableKillSwitchIsolationWithServers({});
  (void)newRuns();
  RemoveKillSwitchLanDnsRules();
  EXPECT_THAT(newRendered(), ElementsAre(ksDelete("Tavrix_KS_LanDNS", 800), ksDelete("Tavrix_KS_LanDNS_TCP", 800),
                                         ksDelete("Tavrix_KS_LanDNS6", 800), ksDelete("Tavrix_KS_LanDNS6_TCP", 800)));
  const KillSwitchState state = killSwitchStateSnapshot();
  EXPECT_FALSE(state.killSwitchLanDnsArmed);
  EXPECT_EQ(state.lastKillSwitchRanges, kKsBaseRanges);
}

TEST_F(KillSwitchTest, BootCleanupArmsWithTheFixedExemptionsOnlyOrDisarms) {
  CleanHangingProxyBackgroundWithKS(true);
  std::vector<std::string> netsh;
  for (const auto& run : newRuns()) {
    if (run.program == "netsh") netsh.push_back(ksRendered(run));
  }
  EXPECT_THAT(netsh, ::testing::Contains(ksWanCreation(kKsBaseRanges)[0]));
  EXPECT_EQ(killSwitchStateSnapshot().lastKillSwitchRanges, kKsBaseRanges);

  CleanHangingProxyBackgroundWithKS(false);
  EXPECT_THAT(killSwitchStateSnapshot().lastKillSwitchRanges, IsEmpty());
  std::size_t deletes = 0;
  for (const auto& run : newRuns()) deletes += run.program == "netsh" && run.limitMs == 1500 ? 1 : 0;
  EXPECT_EQ(deletes, 10u);
}

TEST_F(KillSwitchTest, CoreInboundRuleIsWrittenOncePerExistingProgramPath) {
  const auto folder = host.root() / "Program Files" / "Tavrix VPN";
  std::filesystem::create_directories(folder / "bin");
  const auto core = folder / "xray.exe";
  const auto otherCore = folder / "xray-new.exe";
  ASSERT_TRUE(platform::writeFile(core, "core").has_value());
  ASSERT_TRUE(platform::writeFile(otherCore, "core").has_value());
  const auto rule = [](const std::filesystem::path& path) {
    return std::vector<std::string>{
        ksFirewall({"delete", "rule", "name=TavrixVPN_Xray_Core"}, 3000),
        ksFirewall({"add", "rule", "name=TavrixVPN_Xray_Core", "dir=in", "action=allow", "program=" + utf8Text(path),
                    "enable=yes", "profile=any"},
                   3000)};
  };
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no file there", folder / "missing.exe", {}},
      {"a folder is no program", folder / "bin", {}},
      {"an empty path", {}, {}},
      {"an existing program, spaces in one argument", core, rule(core)},
      {"the same program again", core, {}},
      {"another program", otherCore, rule(otherCore)},
      {"the first one again after the other", core, rule(core)},
  };
  for (const auto& c : cases) {
    EnsureFirewallRule(c.path);
    EXPECT_THAT(newRendered(), ElementsAreArray(c.expected)) << c.name;
  }
}

// --- effects on the simulated host's firewall ---

std::vector<std::string> ksRuleNames() {
  std::vector<std::string> names;
  for (const auto& rule : sim::firewallRules()) names.push_back(rule.name);
  std::sort(names.begin(), names.end());
  return names;
}

sim::PacketPath ksSend(const std::string& destination, int port, sim::PacketProtocol protocol,
                       const std::string& source = "") {
  return sim::classifyPacket({sim::PacketFamily::V4, protocol, source, destination, port, ""});
}

TEST_F(KillSwitchTest, ArmedRulesLetOnlyServersAndTheTunnelOutUntilDisarmed) {
  sim::setAdmin(true);
  sim::addAdapter({30, "tavrix_tun", "Wintun Userspace Tunnel", {"10.255.199.1/30"}, "10.255.199.2", true, 0}, 5);
  sim::addFirewallRule({.name = "TavrixVPN_KillSwitch_Block"});
  markTunRouting(true);
  EnableKillSwitchIsolationWithServers({"100.1.2.3"});
  EXPECT_THAT(ksRuleNames(), ElementsAre("Tavrix_KS_IPv4", "Tavrix_KS_IPv6", "Tavrix_KS_LanDNS", "Tavrix_KS_LanDNS6",
                                         "Tavrix_KS_LanDNS6_TCP", "Tavrix_KS_LanDNS_TCP"));
  using sim::PacketPath;
  using sim::PacketProtocol;
  struct Case {
    std::string name;
    std::string destination;
    int port;
    PacketProtocol protocol;
    std::string source;
    PacketPath armed;
    PacketPath wanLifted;
  };
  const std::vector<Case> cases = {
      {"a public address", "8.8.8.8", 443, PacketProtocol::Tcp, "192.168.1.10", PacketPath::Blocked,
       PacketPath::LeavesPhysical},
      {"the server", "100.1.2.3", 443, PacketProtocol::Tcp, "192.168.1.10", PacketPath::LeavesPhysical,
       PacketPath::LeavesPhysical},
      {"the server's neighbour", "100.1.2.4", 443, PacketProtocol::Tcp, "192.168.1.10", PacketPath::Blocked,
       PacketPath::LeavesPhysical},
      {"the LAN resolver over UDP", "192.168.1.1", 53, PacketProtocol::Udp, "192.168.1.10", PacketPath::Blocked,
       PacketPath::Blocked},
      {"the LAN resolver over TCP on 853", "192.168.1.1", 853, PacketProtocol::Tcp, "192.168.1.10",
       PacketPath::Blocked, PacketPath::Blocked},
      {"a LAN web server", "192.168.1.1", 80, PacketProtocol::Tcp, "192.168.1.10", PacketPath::LeavesPhysical,
       PacketPath::LeavesPhysical},
      {"the tunnel", "8.8.8.8", 443, PacketProtocol::Tcp, "10.255.199.1", PacketPath::EntersTunnel,
       PacketPath::EntersTunnel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ksSend(c.destination, c.port, c.protocol, c.source), c.armed) << "armed: " << c.name;
  }
  DisableEmergencyWanBlockOnly();
  EXPECT_THAT(ksRuleNames(), ElementsAre("Tavrix_KS_IPv6", "Tavrix_KS_LanDNS", "Tavrix_KS_LanDNS6",
                                         "Tavrix_KS_LanDNS6_TCP", "Tavrix_KS_LanDNS_TCP"));
  for (const auto& c : cases) {
    EXPECT_EQ(ksSend(c.destination, c.port, c.protocol, c.source), c.wanLifted) << "WAN lifted: " << c.name;
  }
  EnableKillSwitchIsolationWithServers({"100.1.2.3"});
  DisableKillSwitchIsolation();
  EXPECT_THAT(ksRuleNames(), IsEmpty());
}

TEST_F(KillSwitchTest, ExistingRulesAreUpdatedInPlace) {
  sim::setAdmin(true);
  EnableKillSwitchIsolationWithServers({"100.1.2.3"});
  (void)newRuns();
  now += 16s;
  EnableKillSwitchIsolationWithServers({"100.1.2.4"});
  for (const auto& run : newRuns()) {
    EXPECT_NE(run.args.at(2), "add") << ksRendered(run);
    EXPECT_THAT(run.args, ::testing::Not(::testing::Contains("name=Tavrix_KS_Temp"))) << ksRendered(run);
  }
  std::vector<std::string> wanRemotes;
  for (const auto& rule : sim::firewallRules()) {
    if (rule.name == "Tavrix_KS_IPv4") wanRemotes.push_back(rule.remoteAddresses);
  }
  EXPECT_THAT(wanRemotes, ElementsAre(buildWanBlockRanges({"100.1.2.4"})));
  EXPECT_EQ(ksSend("100.1.2.4", 443, sim::PacketProtocol::Tcp), sim::PacketPath::LeavesPhysical);
  EXPECT_EQ(ksSend("100.1.2.3", 443, sim::PacketProtocol::Tcp), sim::PacketPath::Blocked);
}

TEST_F(KillSwitchTest, CoreInboundRuleNamesTheProgram) {
  sim::setAdmin(true);
  const auto folder = host.root() / "Program Files" / "Tavrix VPN";
  std::filesystem::create_directories(folder);
  for (const char* file : {"xray.exe", "xray-new.exe"}) {
    const auto core = folder / file;
    ASSERT_TRUE(platform::writeFile(core, "core").has_value());
    EnsureFirewallRule(core);
    const auto rules = sim::firewallRules();
    ASSERT_EQ(rules.size(), 1u) << file;
    EXPECT_EQ(rules[0].name, "TavrixVPN_Xray_Core");
    EXPECT_EQ(rules[0].direction, "in");
    EXPECT_EQ(rules[0].action, "allow");
    EXPECT_EQ(rules[0].program, utf8Text(core));
  }
}

}  // namespace
}  // namespace tavrix
