// The leak oracle: where an outbound packet goes on the simulated host (see classifyPacket in
// sim_network_host.h), and the snapshot of the whole network model.
#include <algorithm>
#include <map>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "common/netaddr.h"
#include "common/text.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_model.h"
#include "platform/sim/sim_wfp.h"

namespace tavrix::sim {

namespace detail {
std::vector<SimService> serviceTable(const Json& state);
}  // namespace detail

namespace {

using detail::NetworkModel;

constexpr const char* kTunAdapterName = "tavrix_tun";

struct Egress {
  const SimAdapter* adapter = nullptr;
  IpAddress localAddress;
};

IpAddress addressOrThrow(const std::string& text, bool v4, const char* what) {
  auto address = parseIp(text);
  if (!address || address->isV4() != v4) {
    throw std::invalid_argument(strf("classifyPacket: %s \"%s\" is no IPv%d address", what, text.c_str(), v4 ? 4 : 6));
  }
  return *address;
}

// The adapter's addresses without their prefix lengths.
std::vector<IpAddress> addressesOf(const SimAdapter& adapter) {
  std::vector<IpAddress> out;
  for (const auto& text : adapter.addresses) {
    if (auto address = parseIp(std::string_view(text).substr(0, text.find('/')))) out.push_back(*address);
  }
  return out;
}

const SimAdapter* upAdapterHolding(const NetworkModel& model, const IpAddress& address) {
  for (const auto& a : model.adapters) {
    if (!a.up) continue;
    const auto own = addressesOf(a);
    if (std::find(own.begin(), own.end(), address) != own.end()) return &a;
  }
  return nullptr;
}

bool isTun(const SimAdapter& adapter) { return iequalsAscii(adapter.name, kTunAdapterName); }

// Under the strong host model (Windows' default) a packet from an address leaves only through the
// interface that holds it; "weakhostsend=enabled" lets it take any route.
std::optional<int> sendRestriction(const SimAdapter* owner, bool v6) {
  if (owner == nullptr) return std::nullopt;
  const auto& settings = v6 ? owner->ipv6Settings : owner->ipv4Settings;
  const auto it = settings.find("weakhostsend");
  if (it != settings.end() && it->second == "enabled") return std::nullopt;
  return owner->index;
}

// The adapter's first IPv6 address of the wanted scope; a link-local one is made up from the
// index when the adapter lists none (every IPv6 interface has one).
std::optional<IpAddress> ipv6SourceOf(const SimAdapter& adapter, bool linkLocal) {
  for (const auto& address : addressesOf(adapter)) {
    if (!address.isV4() && address.isLinkLocalUnicast() == linkLocal) return address;
  }
  if (linkLocal) return parseIp(strf("fe80::%x", adapter.index));
  return std::nullopt;
}

std::optional<Egress> routeV4(const NetworkModel& model, const IpAddress& destination, const SimAdapter* owner) {
  const auto& b = destination.bytes;  // IPv4 in its mapped form: the last four bytes
  const std::uint32_t value = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                              (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
  auto chosen = detail::bestRouteFor(model, value, sendRestriction(owner, false));
  if (!chosen) return std::nullopt;
  return Egress{detail::adapterByIndex(model, chosen->route.ifIndex), *parseIp(chosen->localAddress)};
}

bool inIpv6Prefix(const IpAddress& address, const std::string& prefix) {
  const auto slash = prefix.find('/');
  auto network = parseIp(std::string_view(prefix).substr(0, slash));
  const int length = std::atoi(prefix.c_str() + slash + 1);
  for (int bit = 0; bit < length; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    const auto byte = static_cast<std::size_t>(bit / 8);
    if ((address.bytes[byte] & mask) != (network->bytes[byte] & mask)) return false;
  }
  return true;
}

std::optional<Egress> routeV6(const NetworkModel& model, const IpAddress& destination, const SimAdapter* owner) {
  const std::optional<int> only = sendRestriction(owner, true);
  if (destination.isLinkLocalUnicast()) {
    const SimAdapter* best = owner;
    for (const auto& a : model.adapters) {
      if (owner != nullptr || !a.up || isTun(a)) continue;
      if (best == nullptr || a.ipv6InterfaceMetric < best->ipv6InterfaceMetric) best = &a;
    }
    if (best == nullptr) return std::nullopt;
    return Egress{best, *ipv6SourceOf(*best, true)};
  }
  const detail::Ipv6Route* best = nullptr;
  int bestLength = -1;
  int bestMetric = 0;
  const auto routes = detail::ipv6RoutesOf(model);
  for (const auto& route : routes) {
    if ((only && route.ifIndex != *only) || !inIpv6Prefix(destination, route.prefix)) continue;
    const int length = std::atoi(route.prefix.c_str() + route.prefix.find('/') + 1);
    const int metric = route.metric + detail::adapterByIndex(model, route.ifIndex)->ipv6InterfaceMetric;
    if (length > bestLength || (length == bestLength && metric < bestMetric)) {
      best = &route;
      bestLength = length;
      bestMetric = metric;
    }
  }
  if (best == nullptr) return std::nullopt;
  const SimAdapter* adapter = detail::adapterByIndex(model, best->ifIndex);
  auto source = ipv6SourceOf(*adapter, false);
  if (!source) return std::nullopt;
  return Egress{adapter, *source};
}

}  // namespace

namespace {

int protocolOf(const Packet& packet) { return packet.protocol == PacketProtocol::Tcp ? 6 : 17; }

// The connect layer's decision: the filtering engine's sublayers and the firewall's own.
bool blockedAtConnect(const Json& state, const Packet& packet, const IpAddress& local, const IpAddress& remote,
                      int interfaceIndex) {
  detail::WfpPacket seen;
  seen.layer = remote.isV4() ? platform::WfpLayer::ConnectV4 : platform::WfpLayer::ConnectV6;
  seen.appId = packet.program.empty() ? std::string() : detail::simAppId(packet.program);
  seen.remote = remote;
  seen.local = local;
  seen.remotePort = packet.destinationPort;
  seen.protocol = protocolOf(packet);
  seen.interfaceIndex = interfaceIndex;
  seen.loopback = remote.isLoopback() || local == remote;
  auto verdicts = detail::wfpSublayerVerdicts(state, seen);
  if (!seen.loopback && detail::firewallRulesApplyIn(state)) {
    const detail::FirewallPacket firewallSeen{protocolOf(packet), local, remote, packet.destinationPort, packet.program};
    if (detail::blockingRule(detail::firewallOf(state), firewallSeen) != nullptr) {
      verdicts.push_back({detail::kFirewallSublayerWeight, platform::WfpAction::Block, false});
    }
  }
  return detail::arbitrate(std::move(verdicts)) == platform::WfpAction::Block;
}

PacketPath classifyLocal(const Json& state, const Packet& packet, const IpAddress& destination) {
  return blockedAtConnect(state, packet, destination, destination, detail::kLoopbackIndex) ? PacketPath::Blocked
                                                                                            : PacketPath::StaysLocal;
}

PacketPath classifyIn(const Json& state, const NetworkModel& model, const Packet& packet) {
  const bool v4 = packet.family == PacketFamily::V4;
  const IpAddress destination = addressOrThrow(packet.destination, v4, "destination");
  if (destination.isLoopback() || upAdapterHolding(model, destination) != nullptr) {
    return classifyLocal(state, packet, destination);
  }

  const SimAdapter* owner = nullptr;
  if (!packet.source.empty()) {
    owner = upAdapterHolding(model, addressOrThrow(packet.source, v4, "source"));
    if (owner == nullptr) {
      throw std::invalid_argument(strf("classifyPacket: no up adapter holds the source %s", packet.source.c_str()));
    }
  }
  auto egress = v4 ? routeV4(model, destination, owner) : routeV6(model, destination, owner);
  if (!egress) return PacketPath::Blocked;  // no route: unreachable
  if (owner != nullptr) egress->localAddress = *parseIp(packet.source);

  if (blockedAtConnect(state, packet, egress->localAddress, destination, egress->adapter->index)) {
    return PacketPath::Blocked;
  }
  return isTun(*egress->adapter) ? PacketPath::EntersTunnel : PacketPath::LeavesPhysical;
}

}  // namespace

PacketPath classifyPacket(const Packet& packet) { return classifyPackets({packet}).front(); }

std::vector<PacketPath> classifyPackets(const std::vector<Packet>& packets) {
  Json state = *detail::stateSnapshot();
  const NetworkModel model = detail::networkOf(state);
  std::vector<PacketPath> paths;
  paths.reserve(packets.size());
  for (const Packet& packet : packets) paths.push_back(classifyIn(state, model, packet));
  return paths;
}

const char* packetPathName(PacketPath path) {
  switch (path) {
    case PacketPath::LeavesPhysical: return "LeavesPhysical";
    case PacketPath::EntersTunnel: return "EntersTunnel";
    case PacketPath::Blocked: return "Blocked";
    case PacketPath::StaysLocal: return "StaysLocal";
  }
  return "?";
}

void PrintTo(PacketPath path, std::ostream* out) { *out << packetPathName(path); }

namespace {

// An interface setting that Windows has switched off unless something switched it on: set to
// "disabled" or never set is the same interface.
bool offByDefault(const std::string& key) {
  return key == "weakhostsend" || key == "weakhostreceive" || key == "forwarding";
}

void dropDefaultSettings(std::map<std::string, std::string>& settings) {
  std::erase_if(settings, [](const auto& entry) { return offByDefault(entry.first) && entry.second == "disabled"; });
}

// Rules, routes and adapters are sets to Windows: the order they were added in means nothing.
void sortByText(Json& list) {
  std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
}

}  // namespace

std::string networkSnapshot() {
  Json state = *detail::stateSnapshot();
  Json snapshot = Json::object();
  detail::NetworkModel network = detail::networkOf(state);
  for (auto& adapter : network.adapters) {
    dropDefaultSettings(adapter.ipv4Settings);
    dropDefaultSettings(adapter.ipv6Settings);
  }
  detail::storeNetwork(snapshot, network);
  detail::storeFirewall(snapshot, detail::firewallOf(state));
  Json services = Json::array();
  for (const auto& s : detail::serviceTable(state)) {
    services.push_back(Json{{"name", s.name}, {"displayName", s.displayName}, {"startType", s.startType},
                            {"running", s.running}});
  }
  snapshot["services"] = std::move(services);
  sortByText(snapshot["firewall"]["rules"]);
  sortByText(snapshot["network"]["routes"]);
  sortByText(snapshot["network"]["adapters"]);
  return toIndentedJson(snapshot);
}

}  // namespace tavrix::sim
