// The simulated host's firewall and "netsh advfirewall firewall add|set|delete|show rule" against it,
// with Windows' semantics: rule names may repeat, "set" changes and "delete" removes every rule of
// the name, a name that matches nothing prints "No rules match the specified criteria." and exits
// with status 1, and a rule change needs elevation. Every failed command exits with status 1.
#include "platform/sim/sim_firewall.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <utility>

#include "common/text.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::sim::detail {

namespace {

// Every network of the simulated host is in the public profile, Windows' profile for a network it
// has not identified; a rule limited to other profiles does not apply.

constexpr const char* kNoRules = "\nNo rules match the specified criteria.\n\n";
constexpr const char* kNeedsElevation = "The requested operation requires elevation (Run as administrator).\n\n";
constexpr const char* kBadValue = "A specified value is not valid.\n\n";
constexpr const char* kBadAddress = "A specified IP address or address keyword is not valid.\n\n";
constexpr const char* kBadPort = "A specified port value is not valid.\n\n";
constexpr const char* kBadProtocol = "A specified protocol value is not valid.\n\n";
constexpr const char* kUsageAdd =
    "\nUsage: add rule name=<string>\n"
    "      dir=in|out\n"
    "      action=allow|block|bypass\n"
    "      [program=<program path>]\n"
    "      [enable=yes|no (default=yes)]\n"
    "      [profile=public|private|domain|any[,...]]\n"
    "      [localip=any|<IPv4 address>|<IPv6 address>|<subnet>|<range>|<list>]\n"
    "      [remoteip=any|localsubnet|dns|dhcp|wins|defaultgateway|\n"
    "         <IPv4 address>|<IPv6 address>|<subnet>|<range>|<list>]\n"
    "      [localport=0-65535|<port range>[,...]|any (default=any)]\n"
    "      [remoteport=0-65535|<port range>[,...]|any (default=any)]\n"
    "      [protocol=0-255|icmpv4|icmpv6|tcp|udp|any (default=any)]\n\n"
    "Remarks:\n\n"
    "      - Add a new inbound or outbound rule to the firewall policy.\n"
    "      - Rule name should be unique and cannot be \"all\".\n";
constexpr const char* kUsageSet =
    "\nUsage: set rule name=<string> [dir=in|out]\n"
    "      new\n"
    "      [name=<string>] [dir=in|out] [program=<program path>] [action=allow|block|bypass]\n"
    "      [enable=yes|no] [profile=public|private|domain|any[,...]] [localip=...] [remoteip=...]\n"
    "      [localport=...] [remoteport=...] [protocol=...]\n\n"
    "Remarks:\n\n"
    "      - Sets a new parameter value on an identified rule. The command fails\n"
    "        if the rule does not exist.\n";
constexpr const char* kUsageDelete =
    "\nUsage: delete rule name=<string> [dir=in|out]\n\n"
    "Remarks:\n\n"
    "      - Deletes a rule identified by name and optionally by direction.\n"
    "      - If multiple rules are matched by the criteria, all matching rules will\n"
    "        be deleted.\n";
constexpr const char* kUsageShow =
    "\nUsage: show rule name=<string>|all [dir=in|out]\n\n"
    "Remarks:\n\n"
    "      - Displays all matching rules as specified by name and optionally by direction.\n";
constexpr const char* kUsageFirewall =
    "\nThe following commands are available:\n\n"
    "Commands in this context:\n"
    "add            - Adds a new inbound or outbound firewall rule.\n"
    "delete         - Deletes all matching firewall rules.\n"
    "set            - Sets new values for properties of a existing rule.\n"
    "show           - Displays a specified firewall rule.\n";

ToolRun failed(std::string text) { return ToolRun{std::move(text), 1}; }

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.emplace_back(trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool isAddressKeyword(const std::string& lower) {
  return lower == "any" || lower == "localsubnet" || lower == "dns" || lower == "dhcp" || lower == "wins" ||
         lower == "defaultgateway";
}

// The last address of a prefix: the host bits of `address` set.
std::array<std::uint8_t, 16> prefixEnd(std::array<std::uint8_t, 16> address, int bits, bool clear) {
  for (int i = bits; i < 128; ++i) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    if (clear) {
      address[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~mask);
    } else {
      address[static_cast<std::size_t>(i / 8)] |= mask;
    }
  }
  return address;
}

std::optional<AddressRange> parseAddressEntry(const std::string& entry) {
  if (const auto dash = entry.find('-'); dash != std::string::npos) {
    auto first = parseIp(entry.substr(0, dash));
    auto last = parseIp(entry.substr(dash + 1));
    if (!first || !last || first->isV4() != last->isV4() || last->bytes < first->bytes) return std::nullopt;
    return AddressRange{first->bytes, last->bytes, first->isV4()};
  }
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    auto address = parseIp(entry.substr(0, slash));
    const std::string digits = entry.substr(slash + 1);
    if (!address || digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    const int length = std::stoi(digits);
    const bool v4 = address->isV4();
    if (length > (v4 ? 32 : 128)) return std::nullopt;
    const int bits = v4 ? 96 + length : length;
    return AddressRange{prefixEnd(address->bytes, bits, true), prefixEnd(address->bytes, bits, false), v4};
  }
  auto address = parseIp(entry);
  if (!address) return std::nullopt;
  return AddressRange{address->bytes, address->bytes, address->isV4()};
}

std::optional<int> portNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const int value = std::stoi(text);
  if (value > 65535) return std::nullopt;
  return value;
}

bool portListContains(const std::string& list, std::optional<int> port) {
  auto ranges = parsePortList(list);
  if (!ranges) return false;
  if (ranges->empty()) return true;
  if (!port) return false;
  return std::any_of(ranges->begin(), ranges->end(),
                     [&](const PortRange& r) { return *port >= r.first && *port <= r.last; });
}

bool addressListContains(const std::string& list, const IpAddress& address) {
  auto set = parseAddressList(list);
  return set && set->contains(address);
}

bool appliesInActiveProfile(const SimFirewallRule& rule) {
  for (const auto& profile : splitList(rule.profiles)) {
    if (profile == "any" || profile == kActiveFirewallProfile) return true;
  }
  return false;
}

// --- the command line ---

struct Parameter {
  std::string key;  // lower case
  std::string value;
};

// "key=value" words; "new" splits selectors from changes. nullopt when a word has no "=" or a
// second "new" follows.
struct RuleArguments {
  std::vector<Parameter> selectors;
  std::vector<Parameter> changes;
  bool hasNew = false;
};
std::optional<RuleArguments> parseRuleArguments(const std::vector<std::string>& words) {
  RuleArguments out;
  for (const auto& word : words) {
    if (iequalsAscii(word, "new")) {
      if (out.hasNew) return std::nullopt;
      out.hasNew = true;
      continue;
    }
    const auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    Parameter parameter{toLowerAscii(trim(std::string_view(word).substr(0, equals))), word.substr(equals + 1)};
    (out.hasNew ? out.changes : out.selectors).push_back(std::move(parameter));
  }
  return out;
}

// Sets one field of a rule from a parameter; returns the text netsh prints when the value or the
// key is not valid. `usage` is the usage text of the command in use.
std::optional<std::string> applyParameter(SimFirewallRule& rule, const Parameter& p, const char* usage) {
  const std::string lower = toLowerAscii(trim(p.value));
  if (p.key == "name") {
    if (p.value.empty() || lower == "all") return std::string(kBadValue);
    rule.name = p.value;
  } else if (p.key == "dir") {
    if (lower != "in" && lower != "out") return std::string(kBadValue);
    rule.direction = lower;
  } else if (p.key == "action") {
    if (lower != "allow" && lower != "block" && lower != "bypass") return std::string(kBadValue);
    rule.action = lower;
  } else if (p.key == "enable") {
    if (lower != "yes" && lower != "no") return std::string(kBadValue);
    rule.enabled = lower == "yes";
  } else if (p.key == "profile") {
    for (const auto& profile : splitList(lower)) {
      if (profile != "any" && profile != "public" && profile != "private" && profile != "domain") {
        return std::string(kBadValue);
      }
    }
    rule.profiles = lower;
  } else if (p.key == "protocol") {
    if (!protocolNumber(lower)) return std::string(kBadProtocol);
    rule.protocol = lower;
  } else if (p.key == "localport" || p.key == "remoteport") {
    if (!parsePortList(lower)) return std::string(kBadPort);
    (p.key == "localport" ? rule.localPorts : rule.remotePorts) = lower == "any" ? "any" : p.value;
  } else if (p.key == "localip" || p.key == "remoteip") {
    if (!parseAddressList(p.value)) return std::string(kBadAddress);
    (p.key == "localip" ? rule.localAddresses : rule.remoteAddresses) = lower == "any" ? "any" : p.value;
  } else if (p.key == "program") {
    if (p.value.empty()) return std::string(kBadValue);
    rule.program = p.value;
  } else {
    return std::string(usage);
  }
  return std::nullopt;
}

// Ports only mean something for TCP and UDP; Windows refuses them with any other protocol.
std::optional<std::string> checkRule(const SimFirewallRule& rule) {
  const bool ports = rule.localPorts != "any" || rule.remotePorts != "any";
  if (ports && rule.protocol != "tcp" && rule.protocol != "udp" && rule.protocol != "6" && rule.protocol != "17") {
    return std::string(kBadPort);
  }
  return std::nullopt;
}

// The rules a command's selectors pick: the name ("all" for every rule in show and delete) and,
// when given, the direction. Returns the usage text for any other selector.
struct Selection {
  std::string name;
  std::optional<std::string> direction;
};
std::optional<Selection> parseSelection(const std::vector<Parameter>& selectors, bool allowAll) {
  Selection out;
  bool named = false;
  for (const auto& p : selectors) {
    const std::string lower = toLowerAscii(p.value);
    if (p.key == "name" && !p.value.empty() && (allowAll || lower != "all")) {
      out.name = p.value;
      named = true;
    } else if (p.key == "dir" && (lower == "in" || lower == "out")) {
      out.direction = lower;
    } else {
      return std::nullopt;
    }
  }
  if (!named) return std::nullopt;
  return out;
}

bool selected(const SimFirewallRule& rule, const Selection& selection) {
  // Windows compares rule names without regard to case.
  const bool nameMatches = iequalsAscii(selection.name, "all") || iequalsAscii(rule.name, selection.name);
  return nameMatches && (!selection.direction || rule.direction == *selection.direction);
}

std::string titleCase(std::string word) {
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

std::string profilesText(const std::string& profiles) {
  if (profiles == "any") return "Domain,Private,Public";
  std::string out;
  for (const char* name : {"domain", "private", "public"}) {
    const auto list = splitList(profiles);
    if (std::find(list.begin(), list.end(), name) == list.end()) continue;
    if (!out.empty()) out += ",";
    out += titleCase(name);
  }
  return out;
}

std::string listText(const std::string& list) { return list == "any" ? "Any" : list; }

std::string showRule(const SimFirewallRule& r) {
  auto line = [](const char* label, const std::string& value) { return strf("%-38s%s\n", label, value.c_str()); };
  std::string out = "\n" + line("Rule Name:", r.name);
  out += "----------------------------------------------------------------------\n";
  out += line("Enabled:", r.enabled ? "Yes" : "No");
  out += line("Direction:", r.direction == "in" ? "In" : "Out");
  out += line("Profiles:", profilesText(r.profiles));
  out += line("Grouping:", "");
  out += line("LocalIP:", listText(r.localAddresses));
  out += line("RemoteIP:", listText(r.remoteAddresses));
  out += line("Protocol:", r.protocol == "any" ? "Any" : r.protocol == "tcp" ? "TCP" : r.protocol == "udp" ? "UDP"
                                                                                                    : r.protocol);
  if (r.protocol == "tcp" || r.protocol == "udp" || r.protocol == "6" || r.protocol == "17") {
    out += line("LocalPort:", listText(r.localPorts));
    out += line("RemotePort:", listText(r.remotePorts));
  }
  if (!r.program.empty()) out += line("Program:", r.program);
  out += line("Edge traversal:", "No");
  out += line("Action:", titleCase(r.action));
  return out;
}

bool changesRules(const std::string& verb) { return verb == "add" || verb == "set" || verb == "delete"; }

ToolRun addRule(std::vector<SimFirewallRule>& rules, const RuleArguments& args) {
  if (args.hasNew) return failed(kUsageAdd);
  SimFirewallRule rule;
  rule.direction.clear();
  rule.action.clear();
  for (const auto& p : args.selectors) {
    if (auto error = applyParameter(rule, p, kUsageAdd)) return failed(*error);
  }
  if (rule.name.empty() || rule.direction.empty() || rule.action.empty()) return failed(kUsageAdd);
  if (auto error = checkRule(rule)) return failed(*error);
  rules.push_back(rule);
  return ToolRun{"Ok.\n\n", 0};
}

ToolRun setRule(std::vector<SimFirewallRule>& rules, const RuleArguments& args) {
  auto selection = parseSelection(args.selectors, false);
  if (!selection || !args.hasNew || args.changes.empty()) return failed(kUsageSet);
  int updated = 0;
  std::vector<SimFirewallRule> next = rules;
  for (auto& rule : next) {
    if (!selected(rule, *selection)) continue;
    for (const auto& p : args.changes) {
      if (auto error = applyParameter(rule, p, kUsageSet)) return failed(*error);
    }
    if (auto error = checkRule(rule)) return failed(*error);
    ++updated;
  }
  if (updated == 0) return failed(kNoRules);
  rules = std::move(next);
  return ToolRun{strf("\nUpdated %d rule(s).\nOk.\n\n", updated), 0};
}

ToolRun deleteRule(std::vector<SimFirewallRule>& rules, const RuleArguments& args) {
  auto selection = parseSelection(args.selectors, true);
  if (!selection || args.hasNew) return failed(kUsageDelete);
  const auto before = rules.size();
  std::erase_if(rules, [&](const SimFirewallRule& rule) { return selected(rule, *selection); });
  const auto deleted = before - rules.size();
  if (deleted == 0) return failed(kNoRules);
  return ToolRun{strf("\nDeleted %zu rule(s).\nOk.\n\n", deleted), 0};
}

ToolRun showRules(const std::vector<SimFirewallRule>& rules, const RuleArguments& args) {
  auto selection = parseSelection(args.selectors, true);
  if (!selection || args.hasNew) return failed(kUsageShow);
  std::string out;
  for (const auto& rule : rules) {
    if (selected(rule, *selection)) out += showRule(rule);
  }
  if (out.empty()) return failed(kNoRules);
  return ToolRun{out + "Ok.\n\n", 0};
}

Json ruleJson(const SimFirewallRule& r) {
  return Json{{"name", r.name},
              {"direction", r.direction},
              {"action", r.action},
              {"protocol", r.protocol},
              {"localPorts", r.localPorts},
              {"remotePorts", r.remotePorts},
              {"localAddresses", r.localAddresses},
              {"remoteAddresses", r.remoteAddresses},
              {"enabled", r.enabled},
              {"profiles", r.profiles},
              {"program", r.program}};
}

SimFirewallRule ruleFrom(const Json& j) {
  SimFirewallRule r;
  r.name = j.value("name", std::string());
  r.direction = j.value("direction", std::string("out"));
  r.action = j.value("action", std::string("block"));
  r.protocol = j.value("protocol", std::string("any"));
  r.localPorts = j.value("localPorts", std::string("any"));
  r.remotePorts = j.value("remotePorts", std::string("any"));
  r.localAddresses = j.value("localAddresses", std::string("any"));
  r.remoteAddresses = j.value("remoteAddresses", std::string("any"));
  r.enabled = j.value("enabled", true);
  r.profiles = j.value("profiles", std::string("any"));
  r.program = j.value("program", std::string());
  return r;
}

}  // namespace

bool AddressSet::contains(const IpAddress& address) const {
  if (any) return true;
  return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& r) {
    return r.v4 == address.isV4() && r.first <= address.bytes && address.bytes <= r.last;
  });
}

std::optional<AddressSet> parseAddressList(std::string_view text) {
  AddressSet set;
  for (const auto& entry : splitList(text)) {
    if (entry.empty()) return std::nullopt;
    if (isAddressKeyword(toLowerAscii(entry))) {
      set.any = true;
      continue;
    }
    auto range = parseAddressEntry(entry);
    if (!range) return std::nullopt;
    set.ranges.push_back(*range);
  }
  return set;
}

std::optional<std::vector<PortRange>> parsePortList(std::string_view text) {
  std::vector<PortRange> out;
  if (iequalsAscii(trim(text), "any")) return out;
  for (const auto& entry : splitList(text)) {
    const auto dash = entry.find('-');
    auto first = portNumber(entry.substr(0, dash));
    auto last = dash == std::string::npos ? first : portNumber(entry.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    out.push_back(PortRange{*first, *last});
  }
  return out;
}

std::optional<int> protocolNumber(std::string_view text) {
  const std::string lower = toLowerAscii(trim(text));
  if (lower == "any") return -1;
  if (lower == "tcp") return 6;
  if (lower == "udp") return 17;
  if (lower == "icmpv4") return 1;
  if (lower == "icmpv6") return 58;
  auto number = portNumber(lower);
  if (!number || *number > 255) return std::nullopt;
  return number;
}

const SimFirewallRule* blockingRule(const std::vector<SimFirewallRule>& rules, const FirewallPacket& packet) {
  for (const auto& rule : rules) {
    if (!rule.enabled || rule.direction != "out" || rule.action != "block" || !appliesInActiveProfile(rule)) continue;
    const int protocol = protocolNumber(rule.protocol).value_or(-2);
    if (protocol != -1 && protocol != packet.protocol) continue;
    if (!rule.program.empty() && !iequalsAscii(rule.program, packet.program)) continue;
    // The packet's own port is an ephemeral one the model does not know: only "any" matches it.
    if (!portListContains(rule.localPorts, std::nullopt)) continue;
    if (!portListContains(rule.remotePorts, packet.remotePort)) continue;
    if (!addressListContains(rule.localAddresses, packet.localAddress)) continue;
    if (!addressListContains(rule.remoteAddresses, packet.remoteAddress)) continue;
    return &rule;
  }
  return nullptr;
}

std::vector<SimFirewallRule> firewallOf(const Json& state) {
  std::vector<SimFirewallRule> rules;
  const Json* firewall = findMember(state, "firewall");
  const Json* list = firewall ? findMember(*firewall, "rules") : nullptr;
  if (list == nullptr || !list->is_array()) return rules;
  for (const Json& item : *list) rules.push_back(ruleFrom(item));
  return rules;
}

void storeFirewall(Json& state, const std::vector<SimFirewallRule>& rules) {
  Json list = Json::array();
  for (const auto& rule : rules) list.push_back(ruleJson(rule));
  objectMember(state, "firewall")["rules"] = std::move(list);
}

ToolRun runFirewallCommand(const std::vector<std::string>& words) {
  const std::string verb = words.empty() ? std::string() : toLowerAscii(words[0]);
  const bool known = changesRules(verb) || verb == "show";
  if (!known || words.size() < 2 || !iequalsAscii(words[1], "rule")) return failed(kUsageFirewall);
  const std::vector<std::string> rest(words.begin() + 2, words.end());
  auto args = parseRuleArguments(rest);
  if (!args) {
    return failed(verb == "add" ? kUsageAdd : verb == "set" ? kUsageSet : verb == "delete" ? kUsageDelete : kUsageShow);
  }
  if (changesRules(verb) && !platform::isUserAnAdmin()) return failed(kNeedsElevation);
  ToolRun run;
  withState([&](Json& state) {
    std::vector<SimFirewallRule> rules = firewallOf(state);
    run = verb == "add"      ? addRule(rules, *args)
          : verb == "set"    ? setRule(rules, *args)
          : verb == "delete" ? deleteRule(rules, *args)
                             : showRules(rules, *args);
    if (run.exitCode == 0 && changesRules(verb)) storeFirewall(state, rules);
  });
  return run;
}

}  // namespace tavrix::sim::detail

namespace tavrix::sim {

std::vector<SimFirewallRule> firewallRules() { return detail::firewallOf(*detail::stateSnapshot()); }

void addFirewallRule(const SimFirewallRule& rule) {
  withState([&](Json& state) {
    std::vector<SimFirewallRule> rules = detail::firewallOf(state);
    rules.push_back(rule);
    detail::storeFirewall(state, rules);
  });
}

}  // namespace tavrix::sim
