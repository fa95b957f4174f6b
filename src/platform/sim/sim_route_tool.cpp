// The console tool "route" of the simulated host: print, add, change and delete against the
// model's IPv4 route table, with the argument syntax, output layout and failure texts of
// route.exe. A failed command exits with status 1.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim::detail {

namespace {

constexpr const char* kSeparator = "===========================================================================\n";
constexpr const char* kUsage =
    "\nManipulates network routing tables.\n\n"
    "ROUTE [-f] [-p] [-4|-6] command [destination]\n"
    "                  [MASK netmask]  [gateway] [METRIC metric]  [IF interface]\n";
constexpr const char* kNeedsElevation = "The requested operation requires elevation.\n";
constexpr const char* kWrongInterface =
    "Either the interface index is wrong or the gateway does not lie on the same network as the interface. "
    "Check the IP Address Table for the machine.";

ToolRun failed(std::string text) { return ToolRun{std::move(text), 1}; }

// Shell-style pattern with '*' and '?', as route print and delete take destinations.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (wildcardMatch(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() != '?' && pattern.front() != text.front()) return false;
  return wildcardMatch(pattern.substr(1), text.substr(1));
}

std::string gatewayColumn(const SimRoute& route) { return route.gateway == "0.0.0.0" ? "On-link" : route.gateway; }

std::string printTable(const NetworkModel& model, const std::string& filter) {
  std::string out = kSeparator;
  out += "Interface List\n";
  for (const auto& a : model.adapters) {
    std::string mac = a.mac;
    std::replace(mac.begin(), mac.end(), '-', ' ');
    out += strf("%3d...%s ......%s\n", a.index, mac.c_str(), a.description.c_str());
  }
  out += strf("%3d...........................%s\n", kLoopbackIndex, kLoopbackDescription);
  out += kSeparator;
  out += "\nIPv4 Route Table\n";
  out += kSeparator;
  out += "Active Routes:\n";
  auto matches = [&](const SimRoute& r) { return filter.empty() || wildcardMatch(filter, r.destination); };
  std::vector<std::string> rows;
  for (const auto& r : model.routes) {
    const SimAdapter* adapter = adapterByIndex(model, r.ifIndex);
    if (adapter == nullptr || !adapter->up || !matches(r)) continue;
    rows.push_back(strf("%17s%17s%17s%16s%7d\n", r.destination.c_str(), r.mask.c_str(), gatewayColumn(r).c_str(),
                        firstIpv4(*adapter).c_str(), effectiveMetric(model, r)));
  }
  if (filter.empty() || wildcardMatch(filter, "127.0.0.0")) {
    rows.push_back(strf("%17s%17s%17s%16s%7d\n", "127.0.0.0", "255.0.0.0", "On-link", "127.0.0.1", 331));
  }
  if (rows.empty()) {
    out += "  None\n";
  } else {
    out += "Network Destination        Netmask          Gateway       Interface  Metric\n";
    for (const auto& row : rows) out += row;
  }
  out += kSeparator;
  out += "Persistent Routes:\n";
  std::vector<std::string> persistent;
  for (const auto& r : model.routes) {
    if (!r.persistent || !matches(r)) continue;
    persistent.push_back(strf("%17s%17s%17s%8d\n", r.destination.c_str(), r.mask.c_str(), r.gateway.c_str(),
                              r.metric));
  }
  if (persistent.empty()) {
    out += "  None\n";
  } else {
    out += "  Network Address          Netmask  Gateway Address  Metric\n";
    for (const auto& row : persistent) out += row;
  }
  out += "\nIPv6 Route Table\n";
  out += kSeparator;
  out += "Active Routes:\n  None\n";
  out += kSeparator;
  out += "Persistent Routes:\n  None\n";
  return out;
}

// The arguments after the command word of add, change and delete.
struct RouteArgs {
  std::string destination;
  std::optional<std::string> mask;
  std::optional<std::string> gateway;
  std::optional<int> metric;
  std::optional<int> ifIndex;
};

std::optional<int> parseNumber(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  if (startsWith(toLowerAscii(text), "0x") && text.size() > 2) {
    for (char c : text.substr(2)) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                                     : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
  } else {
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Parses the words; on a syntax fault returns the text route.exe prints.
std::variant<RouteArgs, std::string> parseRouteArgs(const std::vector<std::string>& words, bool wildcardsAllowed) {
  RouteArgs out;
  if (words.empty()) return std::string(kUsage);
  out.destination = words[0];
  const bool wild = out.destination.find_first_of("*?") != std::string::npos;
  if (!(wild && wildcardsAllowed) && !ipv4Value(out.destination)) {
    return strf("route: bad destination address %s\n", out.destination.c_str());
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string word = toLowerAscii(words[i]);
    const bool hasValue = i + 1 < words.size();
    if (word == "mask") {
      if (!hasValue) return std::string(kUsage);
      out.mask = words[++i];
      if (!ipv4Value(*out.mask)) return strf("route: bad mask %s\n", out.mask->c_str());
    } else if (word == "metric") {
      if (!hasValue) return std::string(kUsage);
      out.metric = parseNumber(words[++i], 1, 9999);
      if (!out.metric) return strf("route: bad metric value %s\n", words[i].c_str());
    } else if (word == "if") {
      if (!hasValue) return std::string(kUsage);
      out.ifIndex = parseNumber(words[++i], 1, 0x7FFFFFFF);
      if (!out.ifIndex) return strf("route: bad interface value %s\n", words[i].c_str());
    } else if (!out.gateway) {
      out.gateway = words[i];
      if (!ipv4Value(*out.gateway) && !(wildcardsAllowed && out.gateway->find_first_of("*?") != std::string::npos)) {
        return strf("route: bad gateway address %s\n", out.gateway->c_str());
      }
    } else {
      return std::string(kUsage);
    }
  }
  return out;
}

// The interface a gateway is reached on, and whether the route is on-link; nullopt when no
// (given) interface holds the gateway's network.
struct Placement {
  int ifIndex = 0;
  bool onLink = false;
};
std::optional<Placement> placeGateway(const NetworkModel& model, std::uint32_t gateway, std::optional<int> ifIndex) {
  for (const auto& a : model.adapters) {
    if (ifIndex && a.index != *ifIndex) continue;
    if (!ifIndex && !a.up) continue;
    if (gateway == 0 && ifIndex) return Placement{a.index, true};
    for (const auto& text : a.addresses) {
      auto prefix = ipv4Prefix(text);
      if (!prefix) continue;
      if (prefix->address == gateway) return Placement{a.index, true};
      if ((prefix->address & prefix->mask) == (gateway & prefix->mask)) return Placement{a.index, false};
    }
  }
  return std::nullopt;
}

ToolRun addRoute(NetworkModel& model, const RouteArgs& args, bool persistent) {
  if (!args.gateway) return failed(kUsage);
  const std::uint32_t dest = *ipv4Value(args.destination);
  const std::uint32_t mask = *ipv4Value(args.mask.value_or("255.255.255.255"));
  if ((dest & mask) != dest) {
    return failed("The route addition failed: The specified mask parameter is invalid. (Destination & Mask) != "
                  "Destination.\n\n");
  }
  auto placement = placeGateway(model, *ipv4Value(*args.gateway), args.ifIndex);
  if (!placement) return failed(strf("The route addition failed: %s\n\n", kWrongInterface));
  SimRoute route{ipv4Text(dest), ipv4Text(mask), placement->onLink ? "0.0.0.0" : ipv4Text(*ipv4Value(*args.gateway)),
                 placement->ifIndex, args.metric.value_or(0), persistent};
  for (const auto& r : model.routes) {
    if (r.destination == route.destination && r.mask == route.mask && r.gateway == route.gateway &&
        r.ifIndex == route.ifIndex) {
      return failed("The route addition failed: The object already exists.\n\n");
    }
  }
  model.routes.push_back(route);
  return ToolRun{" OK!\n", 0};
}

ToolRun changeRoute(NetworkModel& model, const RouteArgs& args) {
  if (!args.gateway) return failed(kUsage);
  const std::string mask = ipv4Text(*ipv4Value(args.mask.value_or("255.255.255.255")));
  const std::string dest = ipv4Text(*ipv4Value(args.destination));
  auto it = std::find_if(model.routes.begin(), model.routes.end(), [&](const SimRoute& r) {
    return r.destination == dest && r.mask == mask && (!args.ifIndex || r.ifIndex == *args.ifIndex);
  });
  if (it == model.routes.end()) return failed("The route change failed: Element not found.\n\n");
  auto placement = placeGateway(model, *ipv4Value(*args.gateway), args.ifIndex ? args.ifIndex : it->ifIndex);
  if (!placement) return failed(strf("The route change failed: %s\n\n", kWrongInterface));
  it->gateway = placement->onLink ? "0.0.0.0" : ipv4Text(*ipv4Value(*args.gateway));
  it->ifIndex = placement->ifIndex;
  if (args.metric) it->metric = *args.metric;
  return ToolRun{" OK!\n", 0};
}

ToolRun deleteRoute(NetworkModel& model, const RouteArgs& args) {
  std::optional<std::string> mask;
  if (args.mask) mask = ipv4Text(*ipv4Value(*args.mask));
  auto matches = [&](const SimRoute& r) {
    if (!wildcardMatch(args.destination, r.destination)) return false;
    if (mask && r.mask != *mask) return false;
    if (args.gateway && !wildcardMatch(*args.gateway, r.gateway)) return false;
    return !args.ifIndex || r.ifIndex == *args.ifIndex;
  };
  const auto before = model.routes.size();
  model.routes.erase(std::remove_if(model.routes.begin(), model.routes.end(), matches), model.routes.end());
  if (model.routes.size() == before) return failed("The route deletion failed: Element not found.\n\n");
  return ToolRun{" OK!\n", 0};
}

}  // namespace

ToolRun runRouteTool(const std::vector<std::string>& args) {
  bool persistent = false;
  bool flush = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string word = toLowerAscii(args[i]);
    if (word == "-p") {
      persistent = true;
    } else if (word == "-f") {
      flush = true;
    } else if (word == "-4" || word == "-6") {
      continue;
    } else {
      break;
    }
  }
  const std::string command = i < args.size() ? toLowerAscii(args[i]) : std::string();
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, args.size())),
                                      args.end());
  const bool changes = command == "add" || command == "change" || command == "delete";
  if (command.empty() && !flush) return failed(kUsage);
  if (!command.empty() && !changes && command != "print") return failed(kUsage);
  if ((changes || flush) && !platform::isUserAnAdmin()) return failed(kNeedsElevation);

  ToolRun run;
  withState([&](Json& state) {
    NetworkModel model = networkOf(state);
    if (flush) {
      model.routes.erase(std::remove_if(model.routes.begin(), model.routes.end(),
                                        [](const SimRoute& r) { return r.gateway != "0.0.0.0"; }),
                         model.routes.end());
    }
    if (command == "print") {
      if (rest.size() > 1) {
        run = failed(kUsage);
      } else {
        run = ToolRun{printTable(model, rest.empty() ? std::string() : rest[0]), 0};
      }
    } else if (changes) {
      auto parsed = parseRouteArgs(rest, command == "delete");
      if (auto* text = std::get_if<std::string>(&parsed)) {
        run = failed(*text);
      } else {
        const RouteArgs& routeArgs = std::get<RouteArgs>(parsed);
        run = command == "add"      ? addRoute(model, routeArgs, persistent)
              : command == "change" ? changeRoute(model, routeArgs)
                                    : deleteRoute(model, routeArgs);
      }
    } else {
      run = ToolRun{" OK!\n", 0};
    }
    if (run.exitCode == 0) storeNetwork(state, model);
  });
  return run;
}

}  // namespace tavrix::sim::detail
