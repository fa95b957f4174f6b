#pragma once
// The simulated host's network, kept in the state file (state["network"]) like the registry, so
// that every process of the host sees the same adapters and routes. Tests shape it here and read
// back what the client changed.
//
// A fresh host has one wired adapter ("Ethernet", index 7, 192.168.1.10/24, gateway 192.168.1.1)
// and the loopback interface (index 1), which is always there and is not listed as an adapter.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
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
  int interfaceMetric = 0;             // IPv4: added to every route metric of the interface
  std::string mac = "00-15-5d-00-00-00";
  // The IPv6 default gateway ("fe80::1"); with it the adapter has an IPv6 default route.
  std::string ipv6Gateway;
  int ipv6InterfaceMetric = 0;
  // What "netsh interface ipv4|ipv6 set interface" set besides the metric, by lower-case key
  // ("forwarding", "weakhostsend", "weakhostreceive", "routerdiscovery", "netbios") with the value
  // as given ("disabled"); a key never set is absent.
  std::map<std::string, std::string> ipv4Settings;
  std::map<std::string, std::string> ipv6Settings;
  // Static DNS servers set with netsh, in order; empty when the adapter takes them from DHCP.
  std::vector<std::string> ipv4DnsServers;
  std::vector<std::string> ipv6DnsServers;
  // The process whose open handle keeps the adapter (a Wintun adapter belongs to the program that
  // created it); when that process is gone the adapter and its routes are gone too, as on Windows.
  // 0: a hardware adapter, owned by no process.
  int ownerPid = 0;

  bool operator==(const SimAdapter&) const = default;
};

struct SimRoute {
  std::string destination = "0.0.0.0";
  std::string mask = "0.0.0.0";
  std::string gateway = "0.0.0.0";  // "0.0.0.0": on-link
  int ifIndex = 0;
  int metric = 0;  // the route's own metric (the interface metric is added when printed and chosen)
  bool persistent = false;

  bool operator==(const SimRoute&) const = default;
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

// --- the firewall (Windows Defender Firewall), kept in state["firewall"] ---
// One rule as "netsh advfirewall firewall" keeps it. Values are stored normalised to lower case
// keywords ("out", "block", "tcp", "any"); address and port lists as given, after validation.
struct SimFirewallRule {
  std::string name;
  std::string direction = "out";  // "in" or "out"
  std::string action = "block";   // "allow", "block" or "bypass"
  std::string protocol = "any";   // "any", "tcp", "udp", "icmpv4", "icmpv6" or a number 0-255
  std::string localPorts = "any";   // "any" or a list of ports and ranges: "53,853,5000-5010"
  std::string remotePorts = "any";
  // "any" or a list of addresses, ranges "a-b" and prefixes "a/n" (IPv4 and IPv6); the keywords
  // "LocalSubnet", "DNS", "DHCP", "WINS" and "DefaultGateway" are kept and match like "any".
  std::string localAddresses = "any";
  std::string remoteAddresses = "any";
  bool enabled = true;
  std::string profiles = "any";  // "any" or a list of "domain", "private", "public"
  std::string program;           // the program the rule is limited to; "" for every program

  bool operator==(const SimFirewallRule&) const = default;
};
// Every rule in the order added (names may repeat, as on Windows).
std::vector<SimFirewallRule> firewallRules();
// Adds a rule as "netsh advfirewall firewall add rule" would, without checking it.
void addFirewallRule(const SimFirewallRule& rule);
// Whether the firewall is on in a profile ("domain", "private", "public"); on in each by default.
// The host's networks are in the public profile: with the firewall off there, no rule applies.
void setFirewallProfileEnabled(const std::string& profile, bool enabled);
// A group policy that ignores local rules (AllowLocalPolicyMerge off): netsh still adds and lists
// them, and none of them applies.
void setFirewallLocalRulesIgnored(bool ignored);
// Whether the firewall's rules apply to packets now (on in the public profile, local rules merged).
bool firewallRulesApply();

// --- the filtering engine (WFP), kept in state["wfp"]: see platform/wfp.h ---
// The base filtering engine not running: FwpmEngineOpen0 fails. Available by default.
void setWfpAvailable(bool available);
// How many filters the engine holds, over every sublayer.
int wfpFilterCount();

// --- services (sc.exe, net.exe), kept in state["services"] ---
struct SimService {
  std::string name;         // "NetSetupSvc"
  std::string displayName;  // "Network Setup Service"
  std::string startType = "demand";  // "boot", "system", "auto", "demand", "disabled", "delayed-auto"
  bool running = false;

  bool operator==(const SimService&) const = default;
};
// A fresh host has "NetSetupSvc" (Network Setup Service), demand start, stopped.
std::vector<SimService> services();
// Adds the service or replaces the one of its name.
void setService(const SimService& service);

// How many times "ipconfig /flushdns" ran on this host.
int dnsCacheFlushes();

// The whole network model (adapters with their settings and DNS servers, routes, firewall rules,
// services) as canonical text: equal text means equal models, so a test can compare the host
// before and after a run ("teardown leaves the model as it was"). Records of past runs (commands,
// flushes) are history, not model, and are left out; an interface's weak host and forwarding
// settings appear only when switched on ("disabled" and never set are the same interface), and
// rules, routes and adapters are listed in a fixed order, not in the order they were added.
std::string networkSnapshot();

// --- the leak oracle ---
// Where an outbound packet goes on this host, decided as Windows decides it: see classifyPacket.
enum class PacketFamily { V4, V6 };
enum class PacketProtocol { Tcp, Udp };
struct Packet {
  PacketFamily family = PacketFamily::V4;
  PacketProtocol protocol = PacketProtocol::Tcp;
  std::string source;  // "" : the address of the interface routing picks; else an address of an up adapter
  std::string destination;
  int destinationPort = 0;
  // The sending program's path, for firewall rules and filters limited to a program (the client,
  // its core); "" for another program, which no such rule or filter names.
  std::string program;
};
enum class PacketPath { LeavesPhysical, EntersTunnel, Blocked, StaysLocal };
// 1. A loopback destination or an address of an up adapter stays local.
// 2. The route: longest prefix, then lowest route metric plus interface metric, over up adapters.
//    With a source address given, only its interface's routes compete (Windows' strong host
//    model), unless that interface has "weakhostsend" enabled. IPv6 link-local destinations
//    (fe80::/10) are on-link: they leave through the source's interface, else through the up
//    adapter other than "tavrix_tun" with the lowest IPv6 interface metric. No route: Blocked.
// 3. The filters at the ALE connect layer, sublayer by sublayer, as Windows arbitrates them (see
//    platform/wfp.h): the filtering engine's sublayers and the firewall's own, in which, while its
//    rules apply (firewallRulesApply), an enabled outbound block rule whose protocol, remote
//    address and port, local address (the source) and program match blocks the packet; allow
//    rules never lift a block. A loopback destination is judged here too (step 1 then holds).
// 4. Otherwise the packet leaves through the route's adapter: EntersTunnel for "tavrix_tun",
//    LeavesPhysical for any other.
// A destination or source that is no address of the packet's family, or a source no up adapter
// holds, is a fault of the test: std::invalid_argument is thrown.
PacketPath classifyPacket(const Packet& packet);
// Several packets against one reading of the host, so that the answers describe one moment even
// while the client changes routes and rules beside the caller.
std::vector<PacketPath> classifyPackets(const std::vector<Packet>& packets);
const char* packetPathName(PacketPath path);
void PrintTo(PacketPath path, std::ostream* out);  // readable GoogleTest messages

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
  bool operator==(const SimIpInterfaceSettings&) const = default;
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
// Called in this process after each console command has taken effect and been recorded, on the
// thread that ran it (commands that run in parallel call it in parallel), so a test can look at
// the host between any two commands of a transition. An empty function removes it; one that is
// being called when it is replaced finishes first.
using CommandObserver = std::function<void(const CommandRecord&)>;
void setCommandObserver(CommandObserver observer);

// A socket tied to an interface before it connected (bindSocketToInterface), in call order.
struct SocketBinding {
  int family = 0;          // AF_INET or AF_INET6
  int interfaceIndex = 0;  // the unicast-interface option's index (below 1: none set)
  std::string localAddress;  // the IPv4 source address bound, "" for none
};
std::vector<SocketBinding> socketBindings();

}  // namespace tavrix::sim
