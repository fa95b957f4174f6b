// "netsh interface ipv4|ipv6 ..." on the simulated host: interface settings and DNS servers stored
// on the adapter, IPv4 routes added to, deleted from and listed out of the route table the "route"
// tool shares, and the ARP cache deletion (recorded). Parameters are taken by tag ("metric=1") or by
// position in the order of the command's parameter list, as netsh takes them.
//
// Failures exit with status 1. An interface is named by index or by name (case does not matter);
// an index no interface has prints "Element not found." and a name no interface has prints "The
// filename, directory name, or volume label syntax is incorrect.", the two texts netsh reports for
// the two cases. The loopback interface holds no settings in the model and is not found.
// The ARP cache is not modelled ("delete arpcache" checks its interface and succeeds).
// IPv6 routes are derived from the adapters (see ipv6RoutesOf): "ipv6 add|delete route" are not
// modelled and fail as unknown commands.
#include <algorithm>
#include <cctype>
#include <map>
#include <variant>

#include "common/netaddr.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim::detail {

namespace {

constexpr const char* kOk = "Ok.\n\n";
constexpr const char* kElementNotFound = "Element not found.\n\n";
constexpr const char* kParameterIncorrect = "The parameter is incorrect.\n\n";
constexpr const char* kObjectExists = "The object already exists.\n\n";
constexpr const char* kNeedsElevation = "The requested operation requires elevation (Run as administrator).\n\n";
constexpr int kNetshRouteMetric = 256;  // what netsh gives a route added without "metric="

ToolRun failed(std::string text) { return ToolRun{std::move(text), 1}; }

bool isDigits(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The words after the object ("set interface 7 metric=1" -> "7", "metric=1") bound to the
// command's parameter tags: a tagged word by its tag, an untagged one to the next free tag.
using Bound = std::map<std::string, std::string>;
std::optional<Bound> bindParameters(const std::vector<std::string>& words, const std::vector<std::string>& tags) {
  Bound bound;
  std::size_t next = 0;
  for (const auto& word : words) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) {
      const std::string tag = toLowerAscii(word.substr(0, equals));
      if (std::find(tags.begin(), tags.end(), tag) == tags.end() || bound.contains(tag)) return std::nullopt;
      bound[tag] = word.substr(equals + 1);
      continue;
    }
    while (next < tags.size() && bound.contains(tags[next])) ++next;
    if (next >= tags.size()) return std::nullopt;
    bound[tags[next++]] = word;
  }
  return bound;
}

struct InterfaceLookup {
  SimAdapter* adapter = nullptr;
  const char* error = nullptr;
};
InterfaceLookup findInterface(NetworkModel& model, const std::string& text) {
  const bool byIndex = isDigits(text);
  for (auto& a : model.adapters) {
    if (byIndex ? a.index == std::stoi(text) : iequalsAscii(a.name, text)) return InterfaceLookup{&a, nullptr};
  }
  return InterfaceLookup{nullptr, byIndex ? kElementNotFound : "The filename, directory name, or volume label syntax is "
                                                               "incorrect.\n\n"};
}

bool isSwitch(const std::string& lower) { return lower == "enabled" || lower == "disabled"; }

// "set interface": the stored settings and the interface metric.
ToolRun setInterface(NetworkModel& model, bool v6, const Bound& p) {
  if (!p.contains("interface")) return failed(kParameterIncorrect);
  InterfaceLookup found = findInterface(model, p.at("interface"));
  if (found.adapter == nullptr) return failed(found.error);
  SimAdapter changed = *found.adapter;
  auto& settings = v6 ? changed.ipv6Settings : changed.ipv4Settings;
  for (const auto& [tag, value] : p) {
    const std::string lower = toLowerAscii(value);
    if (tag == "interface" || tag == "store") {
      if (tag == "store" && lower != "active" && lower != "persistent") return failed(kParameterIncorrect);
    } else if (tag == "metric") {
      if (!isDigits(value) || std::stoi(value) > 9999) return failed(kParameterIncorrect);
      (v6 ? changed.ipv6InterfaceMetric : changed.interfaceMetric) = std::stoi(value);
    } else if (isSwitch(lower) || (tag == "routerdiscovery" && lower == "dhcp") || (tag == "netbios" && lower == "default")) {
      settings[tag] = lower;
    } else {
      return failed(kParameterIncorrect);
    }
  }
  *found.adapter = std::move(changed);
  return ToolRun{kOk, 0};
}

// "set dnsservers": a static server replaces the list ("none" empties it); DHCP empties it.
ToolRun setDnsServers(NetworkModel& model, bool v6, const Bound& p) {
  if (!p.contains("name") || !p.contains("source")) return failed(kParameterIncorrect);
  const std::string source = toLowerAscii(p.at("source"));
  const std::string address = p.contains("address") ? p.at("address") : std::string();
  if (source != "static" && source != "dhcp") return failed(kParameterIncorrect);
  if (source == "static") {
    auto ip = parseIp(address);
    if (!iequalsAscii(address, "none") && (!ip || ip->isV4() == v6)) return failed(kParameterIncorrect);
  }
  if (p.contains("register")) {
    const std::string reg = toLowerAscii(p.at("register"));
    if (reg != "none" && reg != "primary" && reg != "both") return failed(kParameterIncorrect);
  }
  if (p.contains("validate") && !iequalsAscii(p.at("validate"), "yes") && !iequalsAscii(p.at("validate"), "no")) {
    return failed(kParameterIncorrect);
  }
  InterfaceLookup found = findInterface(model, p.at("name"));
  if (found.adapter == nullptr) return failed(found.error);
  auto& servers = v6 ? found.adapter->ipv6DnsServers : found.adapter->ipv4DnsServers;
  servers.clear();
  if (source == "static" && !iequalsAscii(address, "none")) servers.push_back(address);
  return ToolRun{kOk, 0};
}

// The route a netsh route command names: prefix, interface and (optional) next hop.
struct NetshRoute {
  SimRoute route;
  bool hasNextHop = false;
};
std::variant<NetshRoute, ToolRun> routeFrom(NetworkModel& model, const Bound& p) {
  if (!p.contains("prefix") || !p.contains("interface") || p.at("prefix").find('/') == std::string::npos) {
    return failed(kParameterIncorrect);
  }
  auto prefix = ipv4Prefix(p.at("prefix"));
  if (!prefix || (prefix->address & prefix->mask) != prefix->address) return failed(kParameterIncorrect);
  InterfaceLookup found = findInterface(model, p.at("interface"));
  if (found.adapter == nullptr) return failed(found.error);
  NetshRoute out;
  out.route = SimRoute{ipv4Text(prefix->address), ipv4Text(prefix->mask), "0.0.0.0", found.adapter->index,
                       kNetshRouteMetric, false};
  if (p.contains("nexthop")) {
    auto hop = ipv4Value(p.at("nexthop"));
    if (!hop) return failed(kParameterIncorrect);
    out.route.gateway = ipv4Text(*hop);
    out.hasNextHop = true;
  }
  if (p.contains("metric")) {
    if (!isDigits(p.at("metric"))) return failed(kParameterIncorrect);
    out.route.metric = std::stoi(p.at("metric"));
  }
  if (p.contains("store")) {
    const std::string store = toLowerAscii(p.at("store"));
    if (store != "active" && store != "persistent") return failed(kParameterIncorrect);
    out.route.persistent = store == "persistent";
  }
  return out;
}

bool sameRoute(const SimRoute& a, const SimRoute& b) {
  return a.destination == b.destination && a.mask == b.mask && a.ifIndex == b.ifIndex;
}

ToolRun addRoute(NetworkModel& model, const Bound& p) {
  auto parsed = routeFrom(model, p);
  if (auto* run = std::get_if<ToolRun>(&parsed)) return *run;
  const SimRoute& route = std::get<NetshRoute>(parsed).route;
  for (const auto& r : model.routes) {
    if (sameRoute(r, route) && r.gateway == route.gateway) return failed(kObjectExists);
  }
  model.routes.push_back(route);
  return ToolRun{kOk, 0};
}

ToolRun deleteRoute(NetworkModel& model, const Bound& p) {
  auto parsed = routeFrom(model, p);
  if (auto* run = std::get_if<ToolRun>(&parsed)) return *run;
  const NetshRoute& named = std::get<NetshRoute>(parsed);
  const auto removed = std::erase_if(model.routes, [&](const SimRoute& r) {
    return sameRoute(r, named.route) && (!named.hasNextHop || r.gateway == named.route.gateway);
  });
  if (removed == 0) return failed(kElementNotFound);
  return ToolRun{kOk, 0};
}

int prefixLength(const std::string& mask) {
  const std::uint32_t value = ipv4Value(mask).value_or(0);
  int n = 0;
  while (n < 32 && (value & (0x80000000u >> n)) != 0) ++n;
  return n;
}

std::string routeRow(const char* type, int metric, const std::string& prefix, int index, const std::string& via) {
  return strf("No       %-8s  %-3d  %-24s  %3d  %s\n", type, metric, prefix.c_str(), index, via.c_str());
}

// "show route": the active routes of up interfaces, as netsh lists them.
ToolRun showRoutes(const NetworkModel& model, bool v6) {
  std::string out =
      "\nPublish  Type      Met  Prefix                    Idx  Gateway/Interface Name\n"
      "-------  --------  ---  ------------------------  ---  ------------------------\n";
  if (v6) {
    for (const auto& r : ipv6RoutesOf(model)) {
      const SimAdapter* a = adapterByIndex(model, r.ifIndex);
      out += routeRow("System", r.metric, r.prefix, r.ifIndex, r.nextHop.empty() ? a->name : r.nextHop);
    }
    out += routeRow("System", 256, "::1/128", kLoopbackIndex, kLoopbackName);
    return ToolRun{out + "\n", 0};
  }
  for (const auto& r : model.routes) {
    const SimAdapter* a = adapterByIndex(model, r.ifIndex);
    if (a == nullptr || !a->up) continue;
    const bool onLink = r.gateway == "0.0.0.0";
    out += routeRow(onLink ? "System" : "Manual", r.metric, strf("%s/%d", r.destination.c_str(), prefixLength(r.mask)),
                    r.ifIndex, onLink ? a->name : r.gateway);
  }
  out += routeRow("System", 256, "127.0.0.0/8", kLoopbackIndex, kLoopbackName);
  return ToolRun{out + "\n", 0};
}

// The cache itself is not modelled: runHiddenCmd's record of the run is what tests read.
ToolRun deleteArpCache(NetworkModel& model, const Bound& p) {
  if (p.contains("name")) {
    InterfaceLookup found = findInterface(model, p.at("name"));
    if (found.adapter == nullptr) return failed(found.error);
  }
  return ToolRun{kOk, 0};
}

// One command of the context: the verb and object, its parameter tags, whether it changes the
// host (and so needs elevation) and what it does.
struct Command {
  std::string_view verb;
  std::string_view object;
  bool v6Too;  // also in the ipv6 context
  bool changes;
  std::vector<std::string> tags;
  ToolRun (*run)(NetworkModel& model, bool v6, const Bound& p);
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"set", "interface", true, true,
       {"interface", "forwarding", "metric", "weakhostsend", "weakhostreceive", "routerdiscovery", "netbios", "store"},
       setInterface},
      {"set", "dnsservers", true, true, {"name", "source", "address", "register", "validate"}, setDnsServers},
      {"add", "route", false, true, {"prefix", "interface", "nexthop", "metric", "store"},
       [](NetworkModel& m, bool, const Bound& p) { return addRoute(m, p); }},
      {"delete", "route", false, true, {"prefix", "interface", "nexthop", "store"},
       [](NetworkModel& m, bool, const Bound& p) { return deleteRoute(m, p); }},
      {"show", "route", true, false, {"level", "store"},
       [](NetworkModel& m, bool v6, const Bound&) { return showRoutes(m, v6); }},
      {"delete", "arpcache", false, true, {"name"},
       [](NetworkModel& m, bool, const Bound& p) { return deleteArpCache(m, p); }},
  };
  return table;
}

}  // namespace

ToolRun runInterfaceCommand(const std::vector<std::string>& words, const std::vector<std::string>& whole) {
  const auto notFound = ToolRun{strf("The following command was not found: %s.\n", join(whole, " ").c_str()), 1};
  if (words.size() < 3) return notFound;
  const std::string family = toLowerAscii(words[0]);
  if (family != "ipv4" && family != "ipv6") return notFound;
  const bool v6 = family == "ipv6";
  const Command* command = nullptr;
  for (const auto& c : commands()) {
    if (iequalsAscii(words[1], c.verb) && iequalsAscii(words[2], c.object) && (!v6 || c.v6Too)) command = &c;
  }
  if (command == nullptr) return notFound;
  auto bound = bindParameters(std::vector<std::string>(words.begin() + 3, words.end()), command->tags);
  if (!bound) return failed(kParameterIncorrect);
  if (command->changes && !platform::isUserAnAdmin()) return failed(kNeedsElevation);
  ToolRun run;
  withState([&](Json& state) {
    NetworkModel model = networkOf(state);
    run = command->run(model, v6, *bound);
    if (run.exitCode == 0 && command->changes) storeNetwork(state, model);
  });
  return run;
}

}  // namespace tavrix::sim::detail
