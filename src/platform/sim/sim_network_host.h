#pragma once
// The simulated host's network, kept in the state file (state["network"]) like the registry, so
// that every process of the host sees the same adapters and routes. Tests shape it here and read
// back what the client changed.
//
// A fresh host has one wired adapter ("Ethernet", index 7, 192.168.1.10/24, gateway 192.168.1.1)
// and the loopback interface (index 1), which is always there and is not listed as an adapter.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::sim {

struct SimAdapter {
  int index = 0;
  std::string name;                    // friendly name: "Ethernet", "Wi-Fi"
  std::string description;             // "Intel(R) Ethernet Connection", "Wintun Userspace Tunnel"
  std::vector<std::string> addresses;  // "192.168.1.10/24"; IPv6 entries are listed too
  std::string gateway;                 // the configured default gateway, "" for none
  bool up = true;
  int interfaceMetric = 0;             // added to every route metric of the interface
  std::string mac = "00-15-5d-00-00-00";
};

struct SimRoute {
  std::string destination = "0.0.0.0";
  std::string mask = "0.0.0.0";
  std::string gateway = "0.0.0.0";  // "0.0.0.0": on-link
  int ifIndex = 0;
  int metric = 0;  // the route's own metric (the interface metric is added when printed and chosen)
  bool persistent = false;
};

// No adapters and no routes at all (the loopback interface stays).
void clearNetwork();
// Adds an adapter with its on-link routes (subnet and host route, metric 256 each) and, when it
// has a gateway and is up, a default route through it with `defaultRouteMetric`.
void addAdapter(const SimAdapter& adapter, int defaultRouteMetric = 25);
void setAdapterUp(int index, bool up);
// Takes the adapter out with every route of its interface (a removed Wintun adapter, say).
void removeAdapter(int index);
void addRoute(const SimRoute& route);
std::vector<SimAdapter> adapters();
std::vector<SimRoute> routes();

// Ready-made hosts.
// One wired adapter: "Ethernet", index 7, 192.168.1.10/24, gateway 192.168.1.1.
void shapeOneEthernet();
// Wi-Fi (index 12, 192.168.0.20/24, gateway 192.168.0.1), listed after a Wintun tunnel
// ("tavrix_tun", index 30, 10.255.199.1/30, gateway 10.255.199.2) and a Hyper-V switch
// ("vEthernet (Default Switch)", index 25, 172.18.0.1/20, gateway 172.18.0.254).
void shapeWifiWithVirtualAdapters();

// The strong/weak host model of an interface for one address family (2 IPv4, 23 IPv6), as the
// IP helper's interface rows hold it. An interface not set here reads as weak host send and
// forwarding off; an index the model has no adapter for is not found.
struct SimIpInterfaceSettings {
  bool weakHostSend = false;
  bool forwarding = false;
};
void setIpInterfaceSettings(int family, int index, SimIpInterfaceSettings settings);
SimIpInterfaceSettings ipInterfaceSettings(int family, int index);
// Whether SetIpInterfaceEntry is refused (ERROR_ACCESS_DENIED); off by default.
void setIpInterfaceWriteRefused(bool refused);
// Requests of the 1 ms timer resolution not yet released (timeBeginPeriod minus timeEndPeriod).
int timerResolutionRequests();

// WinINet and iphlpapi availability (both present by default).
void setWinInetAvailable(bool available);
void setIpHelperAvailable(bool available);
// What InternetGetConnectedState answers; nullopt (the default) derives it from the model:
// connected (LAN, flag 0x02) when an up adapter has a default route, else not connected.
struct SimConnectedState {
  bool connected = false;
  std::uint32_t flags = 0;
};
void setConnectedState(std::optional<SimConnectedState> state);
// The options passed to InternetSetOptionW with a null handle, in call order.
std::vector<std::uint32_t> winInetNotifications();

// The desktop user's SID. nullopt (the default): the simulated user's own SID; "" : there is no
// shell window, so the lookup fails.
void setInteractiveUserSid(std::optional<std::string> sid);

// A console tool of the host that takes this long to finish (a hung command).
void setCommandDelay(const std::string& program, std::chrono::milliseconds delay);
struct CommandRecord {
  std::string program;  // as the client named it
  std::string path;     // the full path of the program started; "" when none was
  std::vector<std::string> args;
  long long limitMs = 0;
  int exitCode = 0;
  bool timedOut = false;
};
// Every hidden command run on this host, in order.
std::vector<CommandRecord> commandRuns();

// A socket tied to an interface before it connected (bindSocketToInterface), in call order.
struct SocketBinding {
  int family = 0;          // AF_INET or AF_INET6
  int interfaceIndex = 0;  // the unicast-interface option's index (below 1: none set)
  std::string localAddress;  // the IPv4 source address bound, "" for none
};
std::vector<SocketBinding> socketBindings();

}  // namespace tavrix::sim
