#pragma once
// The network model the simulated network functions and console tools share; not for use outside
// src/platform/sim.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/sim/sim_network_host.h"

namespace tavrix::sim::detail {

inline constexpr int kLoopbackIndex = 1;
inline constexpr const char* kLoopbackName = "Loopback Pseudo-Interface 1";
inline constexpr const char* kLoopbackDescription = "Software Loopback Interface 1";

struct NetworkModel {
  std::vector<SimAdapter> adapters;
  std::vector<SimRoute> routes;
};

// Reads the model out of a loaded state document (a fresh host gets its default adapter).
NetworkModel networkOf(Json& state);
void storeNetwork(Json& state, const NetworkModel& model);

// Dotted IPv4 text to a host-order number, and back.
std::optional<std::uint32_t> ipv4Value(std::string_view text);
std::string ipv4Text(std::uint32_t value);
// "a.b.c.d/n" -> address and mask (host order); nullopt for IPv6 or malformed text.
struct Ipv4Prefix {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};
std::optional<Ipv4Prefix> ipv4Prefix(std::string_view text);
// An IPv6 address in its short text form ("2001:db8::1").
std::string ipv6Text(const std::array<std::uint8_t, 16>& bytes);
// The adapter's first IPv4 address ("" when it has none).
std::string firstIpv4(const SimAdapter& adapter);

const SimAdapter* adapterByIndex(const NetworkModel& model, int index);
// The metric a route competes with: its own plus its interface's.
int effectiveMetric(const NetworkModel& model, const SimRoute& route);

// The route the host would use for a destination: longest prefix, then lowest effective metric,
// then table order; only routes of up adapters (loopback destinations use the loopback interface).
struct ChosenRoute {
  SimRoute route;
  std::string localAddress;  // the interface address the packet leaves from
};
// With `onlyInterface`, only that interface's routes compete (a source address bound under the
// strong host model).
std::optional<ChosenRoute> bestRouteFor(const NetworkModel& model, std::uint32_t destination,
                                        std::optional<int> onlyInterface = std::nullopt);

// The IPv6 routes of the model, derived from the up adapters (the model keeps no IPv6 table):
// the on-link prefix of each IPv6 address that is not link-local, and "::/0" through the
// adapter's `ipv6Gateway`; metric 256 each (the interface's IPv6 metric is added when chosen).
// Link-local destinations are on-link on every interface and need no route.
struct Ipv6Route {
  std::string prefix;  // "2001:db8:1::/64"
  int ifIndex = 0;
  std::string nextHop;  // "" on-link
  int metric = 256;
};
std::vector<Ipv6Route> ipv6RoutesOf(const NetworkModel& model);

// The console tool "route" against the model: output text and exit status.
struct ToolRun {
  std::string output;
  int exitCode = 0;
};
ToolRun runRouteTool(const std::vector<std::string>& args);
// "netsh": the advfirewall firewall and interface ipv4|ipv6 contexts.
ToolRun runNetshTool(const std::vector<std::string>& args);
// "netsh interface ..." with the words after "interface"; `whole` is every word, for the text of
// an unknown command.
ToolRun runInterfaceCommand(const std::vector<std::string>& words, const std::vector<std::string>& whole);
// "sc.exe", "net.exe" and "ipconfig".
ToolRun runScTool(const std::vector<std::string>& args);
ToolRun runNetTool(const std::vector<std::string>& args);
ToolRun runIpconfigTool(const std::vector<std::string>& args);
// "schtasks.exe": /create (from /xml or /tr), /query, /delete of tasks in state["scheduledTasks"].
ToolRun runSchtasksTool(const std::vector<std::string>& args);

}  // namespace tavrix::sim::detail
