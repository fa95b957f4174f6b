#pragma once
// The kill switch: Windows Defender Firewall rules, written with netsh, that stop traffic from
// leaving outside the tunnel. Outbound IPv4 to public addresses is blocked except to the VPN
// servers and the service's own addresses, outbound IPv6 is blocked except loopback and
// link-local, and in TUN mode DNS to local-network resolvers is blocked too. Traffic from the TUN
// adapter's addresses (10.255.199.1-10.255.199.3) is never blocked. This file is the only owner of
// the rule names. Also here: the inbound allow rule for the proxy core program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hidden_cmd.h"

namespace tavrix {

// An IPv4 range, both ends inclusive, in host order and compared as unsigned numbers.
struct ipRangeItem {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const ipRangeItem&) const = default;
};

// Serialises every arming and disarming. Held across the netsh commands, so concurrent callers
// wait rather than interleave rule changes. The TUN teardown (holding tunRouteMu first) and the
// IPv6 leak protection take it too.
extern std::mutex killSwitchMu;

// Whether a netsh "set rule" found no rule to change: it failed, or netsh said no rule matched.
bool firewallRuleMissing(const platform::HiddenCmdResult& setResult);

// The time limits of the netsh commands of one gapless rule update.
struct GaplessRuleLimits {
  std::chrono::milliseconds set;         // "set rule" on the real rule
  std::chrono::milliseconds add;         // each "add rule"
  std::chrono::milliseconds tempDelete;  // "delete rule" of the temporary twin
};

// Updates the outbound block rule `rule` in place ("set rule ... new" + newValues). When it does
// not exist, a temporary twin named `tempRule` is added first, then the rule itself, then the twin
// is deleted, so no moment passes without the block. The added rules are "dir=out action=block
// profile=any enable=yes" + matchValues. Command failures are not reported.
void armBlockRuleWithoutGap(std::string_view rule, std::string_view tempRule, const std::vector<std::string>& newValues,
                            const std::vector<std::string>& matchValues, const GaplessRuleLimits& limits);

// Every IPv6 address except ::1 and fe80::/10, as netsh "remoteip=" ranges.
inline constexpr std::string_view kKillSwitchIPv6BlockList =
    "0000::-0000:0000:0000:0000:0000:0000:0000:0000,"
    "0000:0000:0000:0000:0000:0000:0000:0002-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff,"
    "fec0::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

using KillSwitchClock = std::chrono::steady_clock;

// The kill switch's record of what it last applied (killSwitchMu).
struct KillSwitchState {
  std::string lastKillSwitchRanges;  // the WAN block list last applied; empty when disarmed
  bool killSwitchLanDnsArmed = false;  // whether the last arming also armed the LAN DNS rules
  KillSwitchClock::time_point lastKillSwitchApplied{};  // when the rules were last applied; zero when disarmed
};

// The WAN block list for these server addresses: the public unicast IPv4 space less every server
// entry that is an IPv4 address, the service's fallback address and the three node addresses,
// written as "start-end" ranges of dotted addresses joined by ",". Host names, IPv6 addresses and
// 0.0.0.0 among the servers change nothing.
std::string buildWanBlockRanges(const std::vector<std::string>& serverAddresses);

// Arms the kill switch: the IPv4 WAN rule, the IPv6 rule and (while TUN routing is active) the
// four LAN DNS rules; deletes the legacy rules. An identical arming (same WAN list, same TUN
// state) within 15 s of the last one runs no command. Command failures are not reported.
void EnableKillSwitchIsolationWithServers(const std::vector<std::string>& serverIPs);
// Lifts only the IPv4 WAN block (the tunnel is up and verified); the IPv6 and LAN DNS rules stay.
void DisableEmergencyWanBlockOnly();
// Disarms completely: deletes every kill-switch rule and the legacy rules and clears the record.
void DisableKillSwitchIsolation();
// Deletes the four LAN DNS rules one after the other and clears the record that they are armed.
// Takes killSwitchMu (the TUN teardown calls it while holding tunRouteMu).
void RemoveKillSwitchLanDnsRules();

// Writes the inbound allow rule for the core program at this path (made absolute), unless the path
// names no file or the rule was last written for the same path.
void EnsureFirewallRule(const std::filesystem::path& corePath);

// A copy of the kill switch's record (takes killSwitchMu).
KillSwitchState killSwitchStateSnapshot();
// The clock of the 15 s repeat rule; an empty function restores the steady clock. For tests.
void setKillSwitchClock(std::function<KillSwitchClock::time_point()> clock);

}  // namespace tavrix
