#pragma once
// The simulated host's firewall: its rules in the state document, the address, port and protocol
// lists of a rule, and the evaluation of an outbound packet against the rules. Not for use
// outside src/platform/sim.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/netaddr.h"
#include "platform/sim/sim_network_host.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim::detail {

std::vector<SimFirewallRule> firewallOf(const Json& state);
void storeFirewall(Json& state, const std::vector<SimFirewallRule>& rules);

// One entry of an address list as an inclusive range of one family (IPv4 held in its mapped form).
struct AddressRange {
  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> last{};
  bool v4 = false;
};
struct AddressSet {
  bool any = false;  // "any" or a keyword the model does not resolve
  std::vector<AddressRange> ranges;
  bool contains(const IpAddress& address) const;
};
// A netsh address list; nullopt when an entry is not valid (empty, bad address, a range whose
// ends differ in family or run backwards, a prefix length beyond the family's width).
std::optional<AddressSet> parseAddressList(std::string_view text);

struct PortRange {
  int first = 0;
  int last = 0;
};
// "any" (an empty list) or ports and ranges 0-65535; nullopt when not valid.
std::optional<std::vector<PortRange>> parsePortList(std::string_view text);
// "any" -> -1, "tcp" -> 6, "udp" -> 17, "icmpv4" -> 1, "icmpv6" -> 58, "0".."255"; nullopt otherwise.
std::optional<int> protocolNumber(std::string_view text);

// An outbound packet as the firewall sees it.
struct FirewallPacket {
  int protocol = 6;
  IpAddress localAddress;
  IpAddress remoteAddress;
  int remotePort = 0;
  std::string program;  // "" when the sending program does not matter
};
// The first enabled outbound block rule that matches, or nullptr. Outbound traffic is allowed by
// default, and a block rule wins over any allow rule, so only block rules decide.
const SimFirewallRule* blockingRule(const std::vector<SimFirewallRule>& rules, const FirewallPacket& packet);

// Whether the rules apply in this state: the firewall on in the active profile and local rules not
// ignored by policy.
bool firewallRulesApplyIn(const Json& state);
// The profile the host's networks are in.
inline constexpr std::string_view kActiveFirewallProfile = "public";

// "netsh advfirewall firewall ..." with the words after "firewall".
ToolRun runFirewallCommand(const std::vector<std::string>& words);

}  // namespace tavrix::sim::detail
