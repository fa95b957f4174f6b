// Finding the physical interface: the adapter that really reaches the internet, while the
// client's own TUN adapter, other VPN and virtual adapters and their address ranges are ignored.
// The IP helper functions come first; the output of "route print" is the fallback.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "common/netaddr.h"
#include "common/text.h"
#include "platform/hidden_cmd.h"
#include "platform/network.h"
#include "profile/build_profile.h"
#include "winnet/physical_route.h"

namespace tavrix {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 24> kVirtualNamePatterns = {
    "wintun", "xray",     "tun",        "tap",       "vpn",    "radmin",   "hamachi", "zerotier",
    "tailscale", "wireguard", "vethernet", "wsl",    "hyper-v", "docker",  "vmware",  "vmnet",
    "virtualbox", "loopback", "teredo",  "isatap",   "bluetooth", "outline", "singbox", "nekoray"};

constexpr std::array<std::string_view, 4> kRejectedPrefixes = {"10.255.199.", "172.18.", "172.19.", "26."};

constexpr auto kRoutePrintLimit = 3s;
constexpr auto kUdpProbeLimit = 1500ms;
constexpr int kUnparsedMetric = 9999;

std::string dottedFromBytes(const std::uint8_t* b) { return strf("%u.%u.%u.%u", b[0], b[1], b[2], b[3]); }

std::string dottedV4(const IpAddress& ip) { return dottedFromBytes(ip.bytes.data() + 12); }

// A dotted IPv4 text (or its IPv4-mapped form), or nullopt.
std::optional<IpAddress> parseV4(std::string_view text) {
  auto ip = parseIp(text);
  if (!ip || !ip->isV4()) return std::nullopt;
  return ip;
}

// "192.168.1.10/24" -> the address part parsed.
std::optional<IpAddress> interfaceAddress(std::string_view entry) {
  return parseIp(entry.substr(0, entry.find('/')));
}

// The first address of an interface that is IPv4, not loopback and not link-local, as dotted text.
std::string usableIPv4Of(const platform::NetInterface& iface) {
  for (const auto& entry : iface.Addresses) {
    auto ip = interfaceAddress(entry);
    if (ip && ip->isV4() && !ip->isLoopback() && !ip->isLinkLocalUnicast()) return dottedV4(*ip);
  }
  return {};
}

const platform::NetInterface* findByIndex(const std::vector<platform::NetInterface>& list, int index) {
  for (const auto& iface : list) {
    if (iface.Index == index) return &iface;
  }
  return nullptr;
}

std::vector<platform::NetInterface> interfacesOrEmpty() {
  auto list = platform::listInterfaces();
  return list ? std::move(*list) : std::vector<platform::NetInterface>{};
}

bool isCandidate(const platform::NetInterface& iface) {
  return iface.Up && !iface.Loopback && !isVirtualInterfaceName(iface.Name);
}

std::optional<int> wholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

std::string routePrintDefault() {
  auto run = platform::runHiddenCmd(kRoutePrintLimit, "route", {"print", "0.0.0.0"});
  if (!run.ok()) return {};
  return run.output;
}

}  // namespace

bool IsWindowsNetworkOffline() {
  auto state = platform::internetGetConnectedState();
  if (!state) return false;
  return !state->connected || (state->flags & platform::kInternetConnectionOffline) != 0;
}

bool isDevicePhysicalLinkUp() {
  auto list = platform::listInterfaces();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(),
                     [](const platform::NetInterface& iface) { return isCandidate(iface) && !usableIPv4Of(iface).empty(); });
}

bool isVirtualInterfaceName(std::string_view name) {
  const std::string lower = toLowerAscii(name);
  return std::any_of(kVirtualNamePatterns.begin(), kVirtualNamePatterns.end(),
                     [&](std::string_view pattern) { return lower.find(pattern) != std::string::npos; });
}

bool hasRejectedAddressPrefix(std::string_view ip) {
  return std::any_of(kRejectedPrefixes.begin(), kRejectedPrefixes.end(),
                     [&](std::string_view prefix) { return startsWith(ip, prefix); });
}

BestRouteAnswer GetBestRouteNative(std::string_view destination) {
  auto ip = parseV4(destination);
  if (!ip) return {};
  std::uint32_t dest = 0;
  std::memcpy(&dest, ip->bytes.data() + 12, sizeof dest);  // network byte order
  platform::IpForwardRow row;
  if (platform::getBestRoute(dest, 0, row) != 0) return {};
  std::array<std::uint8_t, 4> hop{};
  std::memcpy(hop.data(), &row.ForwardNextHop, sizeof row.ForwardNextHop);
  const std::string nextHop = dottedFromBytes(hop.data());
  const auto parsed = parseIp(nextHop);
  const bool usable = parsed && !parsed->isUnspecified() && !parsed->isLoopback() && !hasRejectedAddressPrefix(nextHop);
  return BestRouteAnswer{usable ? nextHop : std::string(), static_cast<int>(row.ForwardIfIndex)};
}

AdapterGatewayAnswer GetPhysicalAdapterInfoNative(std::string_view wantedLocalIp) {
  const auto answer = platform::getAdaptersInfo();
  if (answer.status != 0) return {};
  for (const auto& adapter : answer.adapters) {
    if (isVirtualInterfaceName(adapter.Description)) continue;
    const std::string ip = adapter.IpAddresses.empty() ? std::string() : adapter.IpAddresses.front();
    const std::string gateway = adapter.Gateways.empty() ? std::string() : adapter.Gateways.front();
    auto gw = parseV4(gateway);
    if (!gw || gw->isUnspecified() || gw->isLoopback() || hasRejectedAddressPrefix(gateway)) continue;
    if (!wantedLocalIp.empty() && wantedLocalIp != ip) continue;
    return AdapterGatewayAnswer{gateway, static_cast<int>(adapter.Index)};
  }
  return {};
}

std::string pickDefaultGateway(std::string_view routePrintOutput, std::optional<std::string_view> localIp) {
  std::string best;
  int bestMetric = INT_MAX;
  for (const auto& rawLine : split(routePrintOutput, '\n')) {
    const auto fields = fieldsOf(trimView(rawLine));
    if (fields.size() != 5 || fields[0] != "0.0.0.0" || fields[1] != "0.0.0.0") continue;
    if (localIp && fields[3] != *localIp) continue;
    // The same gateway test in both modes: the client's own tunnel gateway (or another virtual
    // network's) must never come back as the physical gateway, whichever interface holds it.
    auto gw = parseV4(fields[2]);
    if (!gw || gw->isUnspecified() || gw->isLoopback() || hasRejectedAddressPrefix(fields[2])) continue;
    const int metric = wholeNumber(fields[4]).value_or(kUnparsedMetric);
    if (metric < bestMetric) {
      bestMetric = metric;
      best = fields[2];
    }
  }
  return best;
}

std::string findGatewayForInterface(std::string_view localIp) {
  const std::string output = routePrintDefault();
  if (output.empty()) return {};
  return pickDefaultGateway(output, localIp);
}

std::string GetPhysicalGateway() {
  for (std::string_view target : buildProfile().bestRouteLookupTargets) {
    if (auto best = GetBestRouteNative(target); !best.nextHop.empty()) return best.nextHop;
  }
  if (auto adapter = GetPhysicalAdapterInfoNative(""); !adapter.gateway.empty()) return adapter.gateway;
  const std::string output = routePrintDefault();
  return output.empty() ? std::string() : pickDefaultGateway(output, std::nullopt);
}

Result<PhysicalRouteInfo> DetectPhysicalInterface() {
  // Fast path: the adapter list names an adapter with a real gateway.
  if (auto fast = GetPhysicalAdapterInfoNative(""); !fast.gateway.empty() && fast.adapterIndex > 0) {
    const auto list = interfacesOrEmpty();
    const auto* iface = findByIndex(list, fast.adapterIndex);
    if (iface != nullptr && iface->Up && !isVirtualInterfaceName(iface->Name)) {
      return PhysicalRouteInfo{iface->Name, iface->Index, fast.gateway};
    }
  }

  // The local address the system picks for outbound traffic (the probe sends nothing).
  std::optional<IpAddress> localIp;
  for (std::string_view target : buildProfile().outboundProbeTargets) {
    auto address = platform::udpOutboundLocalAddress(target, kUdpProbeLimit);
    if (!address) continue;
    auto parsed = parseIp(*address);
    if (!parsed) continue;
    localIp = parsed;
    if (!parsed->isLoopback()) break;
  }
  if (!localIp) return fail("cannot determine outbound local IP via UDP probe");
  std::string localText = localIp->isV4() ? dottedV4(*localIp) : std::string();

  const auto list = interfacesOrEmpty();
  const platform::NetInterface* chosen = nullptr;
  for (const auto& iface : list) {
    if (!isCandidate(iface)) continue;
    const bool holdsAddress = std::any_of(iface.Addresses.begin(), iface.Addresses.end(), [&](const std::string& e) {
      auto ip = interfaceAddress(e);
      return ip && *ip == *localIp;
    });
    if (holdsAddress) {
      chosen = &iface;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& iface : list) {
      if (!isCandidate(iface)) continue;
      for (const auto& entry : iface.Addresses) {
        auto ip = interfaceAddress(entry);
        if (!ip || !ip->isV4() || ip->isLoopback() || ip->isLinkLocalUnicast()) continue;
        const std::string text = dottedV4(*ip);
        if (hasRejectedAddressPrefix(text)) continue;
        chosen = &iface;
        localText = text;
        break;
      }
      if (chosen != nullptr) break;
    }
  }
  if (chosen == nullptr) {
    return fail(strf("physical interface for IP %s not found",
                     localText.empty() ? "<unknown>" : localText.c_str()));
  }

  std::string gateway;
  int notedIndex = 0;
  if (auto best = GetBestRouteNative(buildProfile().bestRouteLookupTargets[0]); !best.nextHop.empty()) {
    gateway = best.nextHop;
    notedIndex = best.interfaceIndex;
  } else if (auto adapter = GetPhysicalAdapterInfoNative(localText); !adapter.gateway.empty()) {
    gateway = adapter.gateway;
    notedIndex = adapter.adapterIndex;
  } else if (auto routed = findGatewayForInterface(localText); !routed.empty()) {
    gateway = routed;
  } else {
    gateway = GetPhysicalGateway();
  }

  PhysicalRouteInfo info{chosen->Name, chosen->Index, gateway};
  if (notedIndex > 0 && notedIndex != chosen->Index) {
    // The route towards the internet leaves through another interface than the probe's address.
    const auto* routed = findByIndex(list, notedIndex);
    if (routed != nullptr && !isVirtualInterfaceName(routed->Name)) {
      info.InterfaceName = routed->Name;
      info.InterfaceIndex = routed->Index;
    }
  }
  return info;
}

std::string GetPhysicalInterfaceIPv4(std::string_view interfaceName) {
  const auto list = interfacesOrEmpty();
  if (!interfaceName.empty()) {
    for (const auto& iface : list) {
      if (iface.Name == interfaceName) return usableIPv4Of(iface);
    }
  }
  if (auto cached = GetCachedPhysicalRoute()) {
    if (const auto* iface = findByIndex(list, cached->InterfaceIndex)) return usableIPv4Of(*iface);
  }
  return {};
}

Result<PhysicalDefaultRoute> GetPhysicalDefaultRoute() {
  if (auto fast = GetPhysicalAdapterInfoNative(""); !fast.gateway.empty() && fast.adapterIndex > 0) {
    auto list = platform::listInterfaces();
    if (!list) return std::unexpected(list.error());
    const auto* iface = findByIndex(*list, fast.adapterIndex);
    if (iface == nullptr) return fail(strf("interface index %d not found", fast.adapterIndex));
    return PhysicalDefaultRoute{PhysicalRouteInfo{iface->Name, iface->Index, fast.gateway}, usableIPv4Of(*iface)};
  }
  auto detected = DetectPhysicalInterface();
  if (!detected) return std::unexpected(detected.error());
  return PhysicalDefaultRoute{*detected, GetPhysicalInterfaceIPv4(detected->InterfaceName)};
}

}  // namespace tavrix
