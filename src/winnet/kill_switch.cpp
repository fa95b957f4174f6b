// The kill switch's firewall rules, written through netsh, and the core program's inbound rule.
#include "winnet/kill_switch.h"

#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "common/netaddr.h"
#include "common/task.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/hidden_cmd.h"
#include "profile/build_profile.h"
#include "winnet/physical_route.h"
#include "winnet/tun_state.h"

namespace tavrix {

std::mutex killSwitchMu;

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr std::string_view kWanRule = "Tavrix_KS_IPv4";
constexpr std::string_view kTempRule = "Tavrix_KS_Temp";
constexpr std::string_view kIpv6Rule = "Tavrix_KS_IPv6";
constexpr std::string_view kCoreRule = "TavrixVPN_Xray_Core";
constexpr std::array<std::string_view, 3> kLegacyRules = {"Tavrix-Update-Lockdown", "Tavrix-Update-Lockdown-DNS",
                                                          "TavrixVPN_KillSwitch_Block"};

// Local addresses of every block rule that must spare the tunnel: all but 10.255.199.1-3.
constexpr std::string_view kNonTunLocal = "0.0.0.0-10.255.199.0,10.255.199.4-255.255.255.255";
constexpr std::string_view kLanDns4Remote = "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";
constexpr std::string_view kLanDns6Remote = "fe80::/10";

struct LanDnsRule {
  std::string_view name;
  std::string_view protocol;
  std::string_view remote;
  bool ipv4;  // IPv4 rules also spare the TUN adapter's local addresses
};
constexpr std::array<LanDnsRule, 4> kLanDnsRules = {{
    {"Tavrix_KS_LanDNS", "UDP", kLanDns4Remote, true},
    {"Tavrix_KS_LanDNS_TCP", "TCP", kLanDns4Remote, true},
    {"Tavrix_KS_LanDNS6", "UDP", kLanDns6Remote, false},
    {"Tavrix_KS_LanDNS6_TCP", "TCP", kLanDns6Remote, false},
}};

// The public unicast IPv4 space without 0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16 and 224/3.
constexpr std::array<ipRangeItem, 6> kWanBaseRanges = {{
    {0x01000000u, 0x09FFFFFFu},  // 1.0.0.0 - 9.255.255.255
    {0x0B000000u, 0x7EFFFFFFu},  // 11.0.0.0 - 126.255.255.255
    {0x80000000u, 0xA9FDFFFFu},  // 128.0.0.0 - 169.253.255.255
    {0xA9FF0000u, 0xAC0FFFFFu},  // 169.255.0.0 - 172.15.255.255
    {0xAC200000u, 0xC0A7FFFFu},  // 172.32.0.0 - 192.167.255.255
    {0xC0A90000u, 0xDFFFFFFFu},  // 192.169.0.0 - 223.255.255.255
}};

constexpr auto kRepeatWindow = 15s;

KillSwitchState state;  // killSwitchMu
std::function<KillSwitchClock::time_point()> clockOverride;  // killSwitchMu
std::string lastFirewallProgramPath;  // tunRouteMu

KillSwitchClock::time_point nowLocked() { return clockOverride ? clockOverride() : KillSwitchClock::now(); }

// --- the WAN block list ---

std::string dottedIpv4(std::uint32_t value) {
  return strf("%u.%u.%u.%u", (value >> 24) & 0xFFu, (value >> 16) & 0xFFu, (value >> 8) & 0xFFu, value & 0xFFu);
}

// An IPv4 (or IPv4-mapped) address as a host-order number; nullopt for anything else.
std::optional<std::uint32_t> ipv4Value(std::string_view text) {
  const auto ip = parseIp(trimView(text));
  if (!ip || !ip->isV4()) return std::nullopt;
  const auto& b = ip->bytes;
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

// The addresses that stay reachable, ascending and without duplicates or 0.0.0.0.
std::set<std::uint32_t> exemptAddresses(const std::vector<std::string>& serverAddresses) {
  std::vector<std::string_view> candidates = {buildProfile().serviceFallbackIP};
  for (const auto& node : buildProfile().nodes) candidates.push_back(node.address);
  for (const auto& server : serverAddresses) candidates.push_back(server);
  std::set<std::uint32_t> exempt;
  for (std::string_view candidate : candidates) {
    const auto value = ipv4Value(candidate);
    if (value && *value != 0) exempt.insert(*value);
  }
  return exempt;
}

// Cuts one address out of the ranges; a range that holds it splits around it.
std::vector<ipRangeItem> withoutAddress(const std::vector<ipRangeItem>& ranges, std::uint32_t address) {
  std::vector<ipRangeItem> out;
  for (const auto& range : ranges) {
    if (address < range.start || address > range.end) {
      out.push_back(range);
      continue;
    }
    if (address > range.start) out.push_back({range.start, address - 1});
    if (range.end > address) out.push_back({address + 1, range.end});
  }
  return out;
}

std::string formatRanges(const std::vector<ipRangeItem>& ranges) {
  std::vector<std::string> parts;
  for (const auto& range : ranges) parts.push_back(dottedIpv4(range.start) + "-" + dottedIpv4(range.end));
  return join(parts, ",");
}

// --- netsh ---

std::string nameArg(std::string_view rule) { return "name=" + std::string(rule); }

platform::HiddenCmdResult runFirewall(std::chrono::milliseconds limit, Args args) {
  args.insert(args.begin(), {"advfirewall", "firewall"});
  return platform::runHiddenCmd(limit, "netsh", args);
}

void deleteRule(std::string_view rule, std::chrono::milliseconds limit) {
  (void)runFirewall(limit, {"delete", "rule", nameArg(rule)});
}

// Updates a rule in place, or creates it when it does not exist.
void setOrAddRule(std::chrono::milliseconds limit, const Args& set, const Args& add) {
  if (firewallRuleMissing(runFirewall(limit, set))) (void)runFirewall(limit, add);
}

void armLanDnsRule(const LanDnsRule& rule) {
  Args set = {"set", "rule", nameArg(rule.name), "new", "enable=yes", "remoteip=" + std::string(rule.remote)};
  Args add = {"add",
              "rule",
              nameArg(rule.name),
              "dir=out",
              "action=block",
              "profile=any",
              "enable=yes",
              "protocol=" + std::string(rule.protocol),
              "remoteport=53,853",
              "remoteip=" + std::string(rule.remote)};
  if (rule.ipv4) {
    set.push_back("localip=" + std::string(kNonTunLocal));
    add.push_back("localip=" + std::string(kNonTunLocal));
  }
  setOrAddRule(800ms, set, add);
}

void deleteLanDnsRules() {
  for (const auto& rule : kLanDnsRules) deleteRule(rule.name, 800ms);
}

void armWanRule(const std::string& wanList) {
  armBlockRuleWithoutGap(kWanRule, kTempRule,
                         {"remoteip=" + wanList, "localip=" + std::string(kNonTunLocal), "enable=yes"},
                         {"localip=" + std::string(kNonTunLocal), "remoteip=" + wanList}, {1s, 1s, 800ms});
}

void armIpv6Rule() {
  const std::string remote = "remoteip=" + std::string(kKillSwitchIPv6BlockList);
  setOrAddRule(800ms, {"set", "rule", nameArg(kIpv6Rule), "new", "enable=yes", remote},
               {"add", "rule", nameArg(kIpv6Rule), "dir=out", "action=block", "profile=any", "enable=yes", remote});
}

// Deletes the rules on short-lived tasks at once and waits for all of them.
void deleteRulesInParallel(const std::vector<std::string_view>& rules, std::chrono::milliseconds limit) {
  TaskGroup group;
  for (std::string_view rule : rules) {
    group.go("DeleteFirewallRule " + std::string(rule), [rule, limit] { deleteRule(rule, limit); });
  }
  group.join();
}

}  // namespace

void armBlockRuleWithoutGap(std::string_view rule, std::string_view tempRule, const std::vector<std::string>& newValues,
                            const std::vector<std::string>& matchValues, const GaplessRuleLimits& limits) {
  Args set = {"set", "rule", nameArg(rule), "new"};
  set.insert(set.end(), newValues.begin(), newValues.end());
  if (!firewallRuleMissing(runFirewall(limits.set, set))) return;
  const auto add = [&](std::string_view name) {
    Args args = {"add", "rule", nameArg(name), "dir=out", "action=block", "profile=any", "enable=yes"};
    args.insert(args.end(), matchValues.begin(), matchValues.end());
    (void)runFirewall(limits.add, args);
  };
  add(tempRule);
  add(rule);
  deleteRule(tempRule, limits.tempDelete);
}

std::string buildWanBlockRanges(const std::vector<std::string>& serverAddresses) {
  std::vector<ipRangeItem> ranges(kWanBaseRanges.begin(), kWanBaseRanges.end());
  for (std::uint32_t address : exemptAddresses(serverAddresses)) ranges = withoutAddress(ranges, address);
  return formatRanges(ranges);
}

void EnableKillSwitchIsolationWithServers(const std::vector<std::string>& serverIPs) {
  std::lock_guard lock(killSwitchMu);
  const std::string wanList = buildWanBlockRanges(serverIPs);
  const bool tunActive = isTunRoutingActive();
  const auto now = nowLocked();
  if (wanList == state.lastKillSwitchRanges && tunActive == state.killSwitchLanDnsArmed &&
      now - state.lastKillSwitchApplied < kRepeatWindow) {
    return;
  }
  // The WAN block first: after a core's death nothing else holds public traffic back, and the LAN
  // DNS rules take several commands.
  armWanRule(wanList);
  if (tunActive) {
    for (const auto& rule : kLanDnsRules) armLanDnsRule(rule);
  } else {
    deleteLanDnsRules();
  }
  state = KillSwitchState{wanList, tunActive, now};

  TaskGroup group;
  group.go("ArmKillSwitchIPv6Rule", armIpv6Rule);
  for (std::string_view rule : kLegacyRules) {
    group.go("DeleteFirewallRule " + std::string(rule), [rule] { deleteRule(rule, 800ms); });
  }
  group.join();
}

void DisableEmergencyWanBlockOnly() {
  std::lock_guard lock(killSwitchMu);
  state.lastKillSwitchRanges.clear();
  state.lastKillSwitchApplied = {};
  deleteRule(kWanRule, 1500ms);
  deleteRule(kTempRule, 1s);
}

void DisableKillSwitchIsolation() {
  std::lock_guard lock(killSwitchMu);
  state = KillSwitchState{};
  std::vector<std::string_view> rules = {kWanRule, kIpv6Rule};
  for (const auto& rule : kLanDnsRules) rules.push_back(rule.name);
  rules.push_back(kTempRule);
  rules.insert(rules.end(), kLegacyRules.begin(), kLegacyRules.end());
  deleteRulesInParallel(rules, 1500ms);
}

void RemoveKillSwitchLanDnsRules() {
  std::lock_guard lock(killSwitchMu);
  deleteLanDnsRules();
  state.killSwitchLanDnsArmed = false;
}

void EnsureFirewallRule(const std::filesystem::path& corePath) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(corePath, error);
  if (error || absolute.empty()) return;
  const auto info = platform::fileInfo(absolute);
  if (!info || info->kind != platform::FileKind::File) return;
  const std::string path = utf8Text(absolute);
  {
    std::lock_guard lock(tunRouteMu);
    if (path == lastFirewallProgramPath) return;
    lastFirewallProgramPath = path;
  }
  (void)runFirewall(3s, {"delete", "rule", nameArg(kCoreRule)});
  (void)runFirewall(3s, {"add", "rule", nameArg(kCoreRule), "dir=in", "action=allow", "program=" + path, "enable=yes",
                         "profile=any"});
}

KillSwitchState killSwitchStateSnapshot() {
  std::lock_guard lock(killSwitchMu);
  return state;
}

void setKillSwitchClock(std::function<KillSwitchClock::time_point()> clock) {
  std::lock_guard lock(killSwitchMu);
  clockOverride = std::move(clock);
}

bool firewallRuleMissing(const platform::HiddenCmdResult& setResult) {
  if (!setResult.ok()) return true;
  const std::string output = toLowerAscii(setResult.output);
  return containsAscii(output, "no rules") || output.find("не найдено") != std::string::npos;
}

}  // namespace tavrix
