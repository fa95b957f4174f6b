// DNS and IPv6 leak protection through the registry, netsh, route, ipconfig and the DNS client.
#include "winnet/dns_leak.h"

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/dns_client.h"
#include "platform/hidden_cmd.h"
#include "platform/registry.h"
#include "profile/build_profile.h"
#include "winnet/kill_switch.h"

namespace tavrix {

namespace {

using namespace std::chrono_literals;
using platform::Hive;

constexpr auto kArpCacheLimit = 800ms;
constexpr auto kNodeRouteDeleteLimit = 500ms;
constexpr auto kRuleChangeLimit = 1500ms;
constexpr auto kTempRuleDeleteLimit = 800ms;
constexpr auto kFlushDnsLimit = 3s;

// An NRPT rule whose servers are in this subnet sends names into the tunnel, which is gone when
// the client is not connected.
constexpr std::string_view kTunSubnetPrefix = "10.255.199.";
constexpr std::string_view kProductWord = "tavrix";

void writePolicyValues(std::string_view key, const std::vector<std::pair<const char*, std::uint32_t>>& values) {
  for (const auto& [name, data] : values) (void)platform::regSetDword(Hive::LocalMachine, key, name, data);
}

// --- NRPT ---

std::string nrptValue(const std::string& rule, const char* name) {
  return platform::regGetString(Hive::LocalMachine, rule, name).value_or(std::string());
}

bool isZombieNrptRule(const std::string& rule) {
  if (nrptValue(rule, "GenericDNSServers").find(kTunSubnetPrefix) != std::string::npos) return true;
  return toLowerAscii(nrptValue(rule, "Comment")).find(kProductWord) != std::string::npos;
}

void purgeNrptRoot(std::string_view root) {
  if (!platform::regKeyExists(Hive::LocalMachine, root)) return;
  for (const std::string& name : platform::regSubKeyNames(Hive::LocalMachine, root)) {
    const std::string rule = std::string(root) + "\\" + name;
    if (isZombieNrptRule(rule)) (void)platform::regDeleteTree(Hive::LocalMachine, rule);
  }
}

void deleteNodeHostRoutes() {
  const auto& nodes = buildProfile().nodes;
  // velcor, dramon, kyravel: the table's reverse order.
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    (void)platform::runHiddenCmd(kNodeRouteDeleteLimit, "route", {"delete", std::string(node->address)});
  }
}

// --- the IPv6 rule ---

std::string ruleNameArg(std::string_view name) { return "name=" + std::string(name); }
std::string remoteIpArg() { return "remoteip=" + std::string(kKillSwitchIPv6BlockList); }

void deleteRule(std::string_view name, std::chrono::milliseconds limit) {
  (void)platform::runHiddenCmd(limit, "netsh", {"advfirewall", "firewall", "delete", "rule", ruleNameArg(name)});
}

}  // namespace

void HardenWindowsDnsAndSuppressLeaks() {
  (void)platform::regCreateKey(Hive::LocalMachine, kDnsClientPolicyKey);
  writePolicyValues(kDnsClientPolicyKey, {{"DisableSmartNameResolution", 1}, {"EnableMulticast", 0}});
  if (platform::regKeyExists(Hive::LocalMachine, kDnscacheParametersKey)) {
    writePolicyValues(kDnscacheParametersKey,
                      {{"DisableSmartNameResolution", 1}, {"EnableMulticast", 0}, {"EnableMDNS", 0}});
  }
  FlushSystemDnsCache();
}

void RestoreWindowsDnsPolicies() {
  if (platform::regKeyExists(Hive::LocalMachine, kDnscacheParametersKey)) {
    (void)platform::regDeleteValue(Hive::LocalMachine, kDnscacheParametersKey, "EnableMDNS");
  }
  FlushSystemDnsCache();
}

void PurgeZombieNRPTRules() {
  (void)platform::runHiddenCmd(kArpCacheLimit, "netsh", {"interface", "ipv4", "delete", "arpcache"});
  deleteNodeHostRoutes();
  purgeNrptRoot(kNrptServiceRoot);
  purgeNrptRoot(kNrptPolicyRoot);
}

void EnableIPv6LeakProtection() {
  std::lock_guard lock(killSwitchMu);
  armBlockRuleWithoutGap(kIPv6LeakRuleName, kIPv6LeakTempRuleName, {"enable=yes", remoteIpArg()}, {remoteIpArg()},
                         {kRuleChangeLimit, kRuleChangeLimit, kTempRuleDeleteLimit});
}

void DisableIPv6LeakProtection() {
  std::lock_guard lock(killSwitchMu);
  deleteRule(kIPv6LeakRuleName, kRuleChangeLimit);
}

void FlushSystemDnsCache() { (void)platform::dnsFlushResolverCache(); }

void FlushSystemDNS() {
  if (platform::dnsFlushResolverCache().value_or(false)) return;
  (void)platform::runHiddenCmd(kFlushDnsLimit, "ipconfig", {"/flushdns"});
}

}  // namespace tavrix
