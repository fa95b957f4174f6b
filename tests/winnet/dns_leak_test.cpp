// DNS and IPv6 leak protection on the simulated host: the HKLM values it writes, the NRPT rules it
// deletes, the netsh, route and ipconfig commands it issues (read from the recorded runs) and the
// resolver cache flushes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/sim/sim_dns_host.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "profile/build_profile.h"
#include "support/temp_dir.h"
#include "winnet/dns_leak.h"
#include "winnet/kill_switch.h"

namespace tavrix {
namespace {

using platform::Hive;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kIPv6BlockListText =
    "remoteip=0000::-0000:0000:0000:0000:0000:0000:0000:0000,0000:0000:0000:0000:0000:0000:0000:0002-"
    "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff,fec0::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

std::optional<std::uint32_t> hklmDword(std::string_view key, const char* name) {
  auto value = platform::regGetDword(Hive::LocalMachine, key, name);
  return value ? std::optional<std::uint32_t>(*value) : std::nullopt;
}

// A run as the assertions compare it: program, arguments, time limit.
struct LeakRun {
  std::string program;
  std::vector<std::string> args;
  long long limitMs = 0;
  bool operator==(const LeakRun&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const LeakRun& run) {
    out << run.program;
    for (const auto& arg : run.args) out << " [" << arg << "]";
    return out << " (" << run.limitMs << " ms)";
  }
};

std::vector<LeakRun> leakRuns() {
  std::vector<LeakRun> out;
  for (const auto& run : sim::commandRuns()) out.push_back({run.program, run.args, run.limitMs});
  return out;
}

class DnsLeakTest : public ::testing::Test {
 protected:
  testing::ScopedSimHost host;
};

TEST_F(DnsLeakTest, HardeningWritesThePoliciesAndFlushes) {
  for (bool serviceKeyExists : {true, false}) {
    testing::ScopedSimHost fresh;
    if (serviceKeyExists) {
      ASSERT_TRUE(platform::regCreateKey(Hive::LocalMachine, kDnscacheParametersKey));
    }
    HardenWindowsDnsAndSuppressLeaks();
    EXPECT_EQ(hklmDword(kDnsClientPolicyKey, "DisableSmartNameResolution"), 1u);
    EXPECT_EQ(hklmDword(kDnsClientPolicyKey, "EnableMulticast"), 0u);
    EXPECT_EQ(platform::regValueNames(Hive::LocalMachine, kDnsClientPolicyKey).size(), 2u);
    EXPECT_EQ(platform::regKeyExists(Hive::LocalMachine, kDnscacheParametersKey), serviceKeyExists)
        << "the service key is never created";
    if (serviceKeyExists) {
      EXPECT_EQ(hklmDword(kDnscacheParametersKey, "DisableSmartNameResolution"), 1u);
      EXPECT_EQ(hklmDword(kDnscacheParametersKey, "EnableMulticast"), 0u);
      EXPECT_EQ(hklmDword(kDnscacheParametersKey, "EnableMDNS"), 0u);
    }
    EXPECT_EQ(sim::dnsFlushCalls(), 1);
    EXPECT_THAT(leakRuns(), IsEmpty()) << "the hardening flush never falls back to ipconfig";
  }
}

TEST_F(DnsLeakTest, RestoreDeletesOnlyTheMdnsValue) {
  ASSERT_TRUE(platform::regCreateKey(Hive::LocalMachine, kDnscacheParametersKey));
  HardenWindowsDnsAndSuppressLeaks();
  RestoreWindowsDnsPolicies();
  EXPECT_EQ(hklmDword(kDnscacheParametersKey, "EnableMDNS"), std::nullopt);
  EXPECT_EQ(hklmDword(kDnscacheParametersKey, "EnableMulticast"), 0u);
  EXPECT_EQ(hklmDword(kDnscacheParametersKey, "DisableSmartNameResolution"), 1u);
  EXPECT_EQ(hklmDword(kDnsClientPolicyKey, "EnableMulticast"), 0u);
  EXPECT_EQ(hklmDword(kDnsClientPolicyKey, "DisableSmartNameResolution"), 1u);
  EXPECT_EQ(sim::dnsFlushCalls(), 2);
}

TEST_F(DnsLeakTest, PurgeDeletesTunnelAndClientRulesInBothRootsAndNodeRoutes) {
  struct Rule {
    const char* name;
    std::optional<std::string> servers;
    std::optional<std::string> comment;
    bool deleted;
  };
  const std::vector<Rule> rules = {
      {"{tunnel}", "10.255.199.2", std::nullopt, true},
      {"{tunnel-among-others}", "192.168.1.1;10.255.199.3", "corporate", true},
      {"{own-comment}", "8.8.8.8", "Created by TaVrIx VPN", true},
      {"{comment-only}", std::nullopt, "tavrix", true},
      {"{corporate}", "192.168.1.1", "corporate split DNS", false},
      {"{other-subnet}", "10.255.198.2", std::nullopt, false},
      {"{empty}", std::nullopt, std::nullopt, false},
  };
  for (std::string_view root : {kNrptServiceRoot, kNrptPolicyRoot}) {
    for (const Rule& rule : rules) {
      const std::string key = std::string(root) + "\\" + rule.name;
      ASSERT_TRUE(platform::regCreateKey(Hive::LocalMachine, key));
      if (rule.servers) {
        ASSERT_TRUE(platform::regSetString(Hive::LocalMachine, key, "GenericDNSServers", *rule.servers));
      }
      if (rule.comment) {
        ASSERT_TRUE(platform::regSetString(Hive::LocalMachine, key, "Comment", *rule.comment));
      }
    }
  }
  PurgeZombieNRPTRules();
  for (std::string_view root : {kNrptServiceRoot, kNrptPolicyRoot}) {
    for (const Rule& rule : rules) {
      EXPECT_EQ(platform::regKeyExists(Hive::LocalMachine, std::string(root) + "\\" + rule.name), !rule.deleted)
          << root << "\\" << rule.name;
    }
  }
  const auto& nodes = buildProfile().nodes;  // kyravel, dramon, velcor
  EXPECT_THAT(leakRuns(), ElementsAre(LeakRun{"netsh", {"interface", "ipv4", "delete", "arpcache"}, 800},
                                      LeakRun{"route", {"delete", std::string(nodes[2].address)}, 500},
                                      LeakRun{"route", {"delete", std::string(nodes[1].address)}, 500},
                                      LeakRun{"route", {"delete", std::string(nodes[0].address)}, 500}));
}

TEST_F(DnsLeakTest, PurgeWithoutPolicyRootsOnlyRunsTheCommands) {
  PurgeZombieNRPTRules();
  EXPECT_EQ(leakRuns().size(), 4u);
  EXPECT_FALSE(platform::regKeyExists(Hive::LocalMachine, kNrptServiceRoot)) << "a missing root is not created";
  EXPECT_FALSE(platform::regKeyExists(Hive::LocalMachine, kNrptPolicyRoot));
}

TEST_F(DnsLeakTest, EnablingAddsTheRuleThroughATemporaryTwinWhenItIsMissing) {
  // The rule cannot be updated (the host's netsh knows no such rule), so it is created.
  EnableIPv6LeakProtection();
  EXPECT_THAT(
      leakRuns(),
      ElementsAre(LeakRun{"netsh",
                          {"advfirewall", "firewall", "set", "rule", "name=Tavrix_Block_IPv6_Leak", "new", "enable=yes",
                           kIPv6BlockListText},
                          1500},
                  LeakRun{"netsh",
                          {"advfirewall", "firewall", "add", "rule", "name=Tavrix_Block_IPv6_Leak_Tmp", "dir=out",
                           "action=block", "profile=any", "enable=yes", kIPv6BlockListText},
                          1500},
                  LeakRun{"netsh",
                          {"advfirewall", "firewall", "add", "rule", "name=Tavrix_Block_IPv6_Leak", "dir=out",
                           "action=block", "profile=any", "enable=yes", kIPv6BlockListText},
                          1500},
                  LeakRun{"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Tavrix_Block_IPv6_Leak_Tmp"},
                          800}));
}

TEST_F(DnsLeakTest, DisablingDeletesTheRule) {
  DisableIPv6LeakProtection();
  const LeakRun deletion{"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Tavrix_Block_IPv6_Leak"}, 1500};
  EXPECT_THAT(leakRuns(), ElementsAre(deletion));
}

TEST_F(DnsLeakTest, RuleChangesWaitForTheKillSwitchLock) {
  for (auto change : {EnableIPv6LeakProtection, DisableIPv6LeakProtection}) {
    testing::ScopedSimHost fresh;
    std::unique_lock held(killSwitchMu);
    std::atomic<bool> done{false};
    std::thread changer([&] {
      change();
      done = true;
    });
    // While the kill switch holds its lock, no rule command may run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_THAT(leakRuns(), IsEmpty());
    held.unlock();
    changer.join();
    EXPECT_FALSE(leakRuns().empty());
  }
}

TEST_F(DnsLeakTest, FlushesUseTheResolverCacheFunctionAndFallBackToIpconfig) {
  struct Case {
    sim::SimDnsFlush behaviour;
    int calls;
    bool ipconfig;  // whether FlushSystemDNS ran "ipconfig /flushdns"
  };
  const Case cases[] = {
      {sim::SimDnsFlush::Succeeds, 1, false},
      {sim::SimDnsFlush::Fails, 1, true},
      {sim::SimDnsFlush::Missing, 0, true},
  };
  for (const Case& c : cases) {
    testing::ScopedSimHost fresh;
    sim::setDnsFlushBehaviour(c.behaviour);
    FlushSystemDnsCache();
    EXPECT_EQ(sim::dnsFlushCalls(), c.calls);
    EXPECT_THAT(leakRuns(), IsEmpty()) << "FlushSystemDnsCache never runs ipconfig";
    FlushSystemDNS();
    EXPECT_EQ(sim::dnsFlushCalls(), 2 * c.calls);
    if (c.ipconfig) {
      EXPECT_THAT(leakRuns(), ElementsAre(LeakRun{"ipconfig", {"/flushdns"}, 3000}));
    } else {
      EXPECT_THAT(leakRuns(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace tavrix
