// The simulated host's network: adapters and the IPv4 route table in state["network"], answered
// through the iphlpapi-, WinINet- and Winsock-shaped functions of platform/network.h.
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>

#include "common/netaddr.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/interactive_user.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim {

namespace detail {

namespace {

constexpr int kOnLinkMetric = 256;

SimAdapter defaultEthernet() {
  SimAdapter adapter;
  adapter.index = 7;
  adapter.name = "Ethernet";
  adapter.description = "Intel(R) Ethernet Connection I219-V";
  adapter.addresses = {"192.168.1.10/24"};
  adapter.gateway = "192.168.1.1";
  adapter.mac = "00-15-5d-01-02-07";
  return adapter;
}

Json adapterJson(const SimAdapter& a) {
  return Json{{"index", a.index},
              {"name", a.name},
              {"description", a.description},
              {"addresses", a.addresses},
              {"gateway", a.gateway},
              {"up", a.up},
              {"interfaceMetric", a.interfaceMetric},
              {"mac", a.mac},
              {"ipv6Gateway", a.ipv6Gateway},
              {"ipv6InterfaceMetric", a.ipv6InterfaceMetric},
              {"ipv4Settings", a.ipv4Settings},
              {"ipv6Settings", a.ipv6Settings},
              {"ipv4DnsServers", a.ipv4DnsServers},
              {"ipv6DnsServers", a.ipv6DnsServers},
              {"ownerPid", a.ownerPid}};
}

SimAdapter adapterFrom(const Json& j) {
  SimAdapter a;
  a.index = j.value("index", 0);
  a.name = j.value("name", std::string());
  a.description = j.value("description", std::string());
  a.addresses = j.value("addresses", std::vector<std::string>());
  a.gateway = j.value("gateway", std::string());
  a.up = j.value("up", true);
  a.interfaceMetric = j.value("interfaceMetric", 0);
  a.mac = j.value("mac", std::string("00-15-5d-00-00-00"));
  a.ipv6Gateway = j.value("ipv6Gateway", std::string());
  a.ipv6InterfaceMetric = j.value("ipv6InterfaceMetric", 0);
  a.ipv4Settings = j.value("ipv4Settings", std::map<std::string, std::string>());
  a.ipv6Settings = j.value("ipv6Settings", std::map<std::string, std::string>());
  a.ipv4DnsServers = j.value("ipv4DnsServers", std::vector<std::string>());
  a.ipv6DnsServers = j.value("ipv6DnsServers", std::vector<std::string>());
  a.ownerPid = j.value("ownerPid", 0);
  return a;
}

Json routeJson(const SimRoute& r) {
  return Json{{"destination", r.destination}, {"mask", r.mask},     {"gateway", r.gateway},
              {"ifIndex", r.ifIndex},         {"metric", r.metric}, {"persistent", r.persistent}};
}

SimRoute routeFrom(const Json& j) {
  SimRoute r;
  r.destination = j.value("destination", std::string("0.0.0.0"));
  r.mask = j.value("mask", std::string("0.0.0.0"));
  r.gateway = j.value("gateway", std::string("0.0.0.0"));
  r.ifIndex = j.value("ifIndex", 0);
  r.metric = j.value("metric", 0);
  r.persistent = j.value("persistent", false);
  return r;
}

std::uint32_t maskOfLength(int length) {
  if (length <= 0) return 0;
  if (length >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - length);
}

int maskLength(std::uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
  return n;
}

void addAdapterTo(NetworkModel& model, const SimAdapter& adapter, int defaultRouteMetric) {
  model.adapters.erase(std::remove_if(model.adapters.begin(), model.adapters.end(),
                                      [&](const SimAdapter& a) { return a.index == adapter.index; }),
                       model.adapters.end());
  model.adapters.push_back(adapter);
  for (const auto& text : adapter.addresses) {
    auto prefix = ipv4Prefix(text);
    if (!prefix) continue;
    model.routes.push_back(SimRoute{ipv4Text(prefix->address & prefix->mask), ipv4Text(prefix->mask), "0.0.0.0",
                                    adapter.index, kOnLinkMetric, false});
    model.routes.push_back(
        SimRoute{ipv4Text(prefix->address), "255.255.255.255", "0.0.0.0", adapter.index, kOnLinkMetric, false});
  }
  if (!adapter.gateway.empty() && adapter.up) {
    model.routes.push_back(SimRoute{"0.0.0.0", "0.0.0.0", adapter.gateway, adapter.index, defaultRouteMetric, false});
  }
}

}  // namespace

std::optional<std::uint32_t> ipv4Value(std::string_view text) {
  auto ip = parseIp(text);
  if (!ip || !ip->isV4() || containsAscii(text, ":")) return std::nullopt;
  return (std::uint32_t{ip->bytes[12]} << 24) | (std::uint32_t{ip->bytes[13]} << 16) |
         (std::uint32_t{ip->bytes[14]} << 8) | std::uint32_t{ip->bytes[15]};
}

std::string ipv4Text(std::uint32_t value) {
  return strf("%u.%u.%u.%u", (value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

std::optional<Ipv4Prefix> ipv4Prefix(std::string_view text) {
  const auto slash = text.find('/');
  auto address = ipv4Value(text.substr(0, slash));
  if (!address) return std::nullopt;
  int length = 32;
  if (slash != std::string_view::npos) {
    const std::string digits(text.substr(slash + 1));
    if (digits.empty() || digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      return std::nullopt;
    }
    length = std::stoi(digits);
    if (length > 32) return std::nullopt;
  }
  return Ipv4Prefix{*address, maskOfLength(length)};
}

std::string ipv6Text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<int, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero groups becomes "::" (the first of equal runs).
  int runStart = -1;
  int runLength = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > runLength && j - i >= 2) {
      runStart = i;
      runLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      out += "::";
      i += runLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ":";
    out += strf("%x", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string firstIpv4(const SimAdapter& adapter) {
  for (const auto& text : adapter.addresses) {
    if (auto prefix = ipv4Prefix(text)) return ipv4Text(prefix->address);
  }
  return {};
}

namespace {

// Whether the process still runs (a zombie, ended but not yet reaped, counts as ended).
bool processRuns(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // The read fails (ESRCH) when the process ends meanwhile.
  const Result<std::string> stat = platform::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return ::kill(pid, 0) == 0;
  const std::string text = stat->substr(0, stat->find('\n'));
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

void dropAdaptersOfEndedOwners(NetworkModel& model) {
  std::vector<int> ended;
  for (const auto& a : model.adapters) {
    if (a.ownerPid > 0 && !processRuns(a.ownerPid)) ended.push_back(a.index);
  }
  for (int index : ended) {
    std::erase_if(model.adapters, [&](const SimAdapter& a) { return a.index == index; });
    std::erase_if(model.routes, [&](const SimRoute& r) { return r.ifIndex == index; });
  }
}

}  // namespace

NetworkModel networkOf(Json& state) {
  NetworkModel model;
  const Json* network = findMember(state, "network");
  if (network == nullptr || !network->is_object()) {
    addAdapterTo(model, defaultEthernet(), 25);
    storeNetwork(state, model);
    return model;
  }
  if (const Json* list = findMember(*network, "adapters"); list && list->is_array()) {
    for (const Json& item : *list) model.adapters.push_back(adapterFrom(item));
  }
  if (const Json* list = findMember(*network, "routes"); list && list->is_array()) {
    for (const Json& item : *list) model.routes.push_back(routeFrom(item));
  }
  dropAdaptersOfEndedOwners(model);
  return model;
}

void storeNetwork(Json& state, const NetworkModel& model) {
  Json& network = objectMember(state, "network");
  Json adaptersJson = Json::array();
  for (const auto& a : model.adapters) adaptersJson.push_back(adapterJson(a));
  Json routesJson = Json::array();
  for (const auto& r : model.routes) routesJson.push_back(routeJson(r));
  network["adapters"] = std::move(adaptersJson);
  network["routes"] = std::move(routesJson);
}

const SimAdapter* adapterByIndex(const NetworkModel& model, int index) {
  for (const auto& a : model.adapters) {
    if (a.index == index) return &a;
  }
  return nullptr;
}

int effectiveMetric(const NetworkModel& model, const SimRoute& route) {
  const SimAdapter* adapter = adapterByIndex(model, route.ifIndex);
  return route.metric + (adapter ? adapter->interfaceMetric : 0);
}

std::optional<ChosenRoute> bestRouteFor(const NetworkModel& model, std::uint32_t destination,
                                        std::optional<int> onlyInterface) {
  if ((destination >> 24) == 127) {
    return ChosenRoute{SimRoute{"127.0.0.0", "255.0.0.0", "0.0.0.0", kLoopbackIndex, 331, false}, "127.0.0.1"};
  }
  const SimRoute* best = nullptr;
  int bestLength = -1;
  int bestMetric = 0;
  for (const auto& route : model.routes) {
    const SimAdapter* adapter = adapterByIndex(model, route.ifIndex);
    if (adapter == nullptr || !adapter->up || firstIpv4(*adapter).empty()) continue;
    if (onlyInterface && route.ifIndex != *onlyInterface) continue;
    auto dest = ipv4Value(route.destination);
    auto mask = ipv4Value(route.mask);
    if (!dest || !mask || (destination & *mask) != *dest) continue;
    const int length = maskLength(*mask);
    const int metric = effectiveMetric(model, route);
    if (length > bestLength || (length == bestLength && metric < bestMetric)) {
      best = &route;
      bestLength = length;
      bestMetric = metric;
    }
  }
  if (best == nullptr) return std::nullopt;
  return ChosenRoute{*best, firstIpv4(*adapterByIndex(model, best->ifIndex))};
}

std::vector<Ipv6Route> ipv6RoutesOf(const NetworkModel& model) {
  std::vector<Ipv6Route> out;
  for (const auto& a : model.adapters) {
    if (!a.up) continue;
    for (const auto& text : a.addresses) {
      const auto slash = text.find('/');
      auto address = parseIp(std::string_view(text).substr(0, slash));
      if (!address || address->isV4() || address->isLinkLocalUnicast()) continue;
      const int length = slash == std::string::npos ? 128 : std::atoi(text.c_str() + slash + 1);
      auto network = address->bytes;
      for (int bit = std::clamp(length, 0, 128); bit < 128; ++bit) {
        network[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
      }
      out.push_back(Ipv6Route{strf("%s/%d", ipv6Text(network).c_str(), length), a.index, "", 256});
    }
    if (!a.ipv6Gateway.empty()) out.push_back(Ipv6Route{"::/0", a.index, a.ipv6Gateway, 256});
  }
  return out;
}

}  // namespace detail

// --- test API ---

using detail::NetworkModel;

namespace {

void changeNetwork(const std::function<void(NetworkModel&)>& fn) {
  withState([&](Json& state) {
    NetworkModel model = detail::networkOf(state);
    fn(model);
    detail::storeNetwork(state, model);
  });
}

NetworkModel currentNetwork() {
  NetworkModel model;
  withState([&](Json& state) { model = detail::networkOf(state); });
  return model;
}

}  // namespace

void clearNetwork() {
  changeNetwork([](NetworkModel& model) { model = NetworkModel{}; });
}

void addAdapter(const SimAdapter& adapter, int defaultRouteMetric) {
  changeNetwork([&](NetworkModel& model) { detail::addAdapterTo(model, adapter, defaultRouteMetric); });
}

void setAdapterUp(int index, bool up) {
  changeNetwork([&](NetworkModel& model) {
    for (auto& a : model.adapters) {
      if (a.index == index) a.up = up;
    }
  });
}

void removeAdapter(int index) {
  changeNetwork([&](NetworkModel& model) {
    std::erase_if(model.adapters, [&](const SimAdapter& a) { return a.index == index; });
    std::erase_if(model.routes, [&](const SimRoute& r) { return r.ifIndex == index; });
  });
}

void addRoute(const SimRoute& route) {
  changeNetwork([&](NetworkModel& model) { model.routes.push_back(route); });
}

std::vector<SimAdapter> adapters() { return currentNetwork().adapters; }
std::vector<SimRoute> routes() { return currentNetwork().routes; }

void shapeOneEthernet() {
  clearNetwork();
  addAdapter(detail::defaultEthernet());
}

void shapeWifiWithVirtualAdapters() {
  clearNetwork();
  SimAdapter tun{30, "tavrix_tun", "Wintun Userspace Tunnel", {"10.255.199.1/30"}, "10.255.199.2", true, 0,
                 "00-00-00-00-00-00"};
  SimAdapter hyperV{25, "vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", {"172.18.0.1/20"},
                    "172.18.0.254", true, 0, "00-15-5d-aa-bb-cc"};
  SimAdapter wifi{12, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", {"192.168.0.20/24"}, "192.168.0.1", true, 0,
                  "a4-b1-c1-00-11-22"};
  addAdapter(tun, 5);
  addAdapter(hyperV, 10);
  addAdapter(wifi, 35);
}

void setWinInetAvailable(bool available) { detail::setHostValue("winInetAvailable", available); }
void setIpHelperAvailable(bool available) { detail::setHostValue("ipHelperAvailable", available); }

void setConnectedState(std::optional<SimConnectedState> state) {
  detail::setHostValue("connectedState",
                       state ? Json{{"connected", state->connected}, {"flags", state->flags}} : Json(nullptr));
}

std::vector<std::uint32_t> winInetNotifications() {
  std::vector<std::uint32_t> out;
  for (const Json& item : detail::recordItems("winInetOptions")) {
    if (item.is_number_unsigned()) out.push_back(item.get<std::uint32_t>());
  }
  return out;
}

void setInteractiveUserSid(std::optional<std::string> sid) {
  detail::setHostValue("interactiveUserSid", sid ? Json(*sid) : Json(nullptr));
  if (!sid || sid->empty()) return;
  // That user is logged on to the desktop: their hive is loaded under HKEY_USERS.
  (void)platform::regKeyExists(platform::Hive::Users, ".DEFAULT");  // creates the store on a fresh host
  withState([&](Json& state) {
    Json& hives = detail::objectMember(detail::objectMember(detail::objectMember(state, "registry"), "HKU"), "keys");
    for (auto it = hives.begin(); it != hives.end(); ++it) {
      if (iequalsAscii(it.key(), *sid)) return;
    }
    hives[*sid] = Json{{"keys", Json::object()}, {"values", Json::object()}};
  });
}

void setCommandDelay(const std::string& program, std::chrono::milliseconds delay) {
  withState([&](Json& state) {
    detail::objectMember(detail::objectMember(state, "host"), "commandDelays")[toLowerAscii(program)] =
        delay.count();
  });
}

std::vector<CommandRecord> commandRuns() {
  std::vector<CommandRecord> out;
  for (const Json& item : detail::recordItems("commands")) {
    out.push_back(CommandRecord{item.value("program", std::string()), item.value("path", std::string()),
                                item.value("args", std::vector<std::string>()), item.value("limitMs", 0LL),
                                item.value("exitCode", 0), item.value("timedOut", false)});
  }
  return out;
}

}  // namespace tavrix::sim

namespace tavrix::platform {

namespace {

using sim::detail::NetworkModel;

// An address in network byte order: its bytes in memory are the dotted parts in order.
std::uint32_t networkOrder(std::uint32_t hostValue) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(hostValue >> 24),
                                          static_cast<std::uint8_t>(hostValue >> 16),
                                          static_cast<std::uint8_t>(hostValue >> 8),
                                          static_cast<std::uint8_t>(hostValue)};
  std::uint32_t out = 0;
  std::memcpy(&out, bytes.data(), sizeof out);
  return out;
}

std::uint32_t hostOrder(std::uint32_t networkValue) {
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &networkValue, sizeof networkValue);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

NetworkModel loadModel() {
  NetworkModel model;
  sim::withState([&](Json& state) { model = sim::detail::networkOf(state); });
  return model;
}

constexpr std::uint32_t kErrorNoData = 232;
constexpr std::uint32_t kErrorNetworkUnreachable = 1231;
constexpr std::uint32_t kForwardTypeDirect = 3;
constexpr std::uint32_t kForwardTypeIndirect = 4;
constexpr std::uint32_t kProtoNetMgmt = 3;
constexpr std::uint32_t kConnectionLan = 0x02;

}  // namespace

std::uint32_t getBestRoute(std::uint32_t destAddrNetworkOrder, std::uint32_t /*sourceAddr*/, IpForwardRow& row) {
  if (!sim::detail::hostFlag("ipHelperAvailable", true)) return kErrorProcNotFound;
  const NetworkModel model = loadModel();
  auto chosen = sim::detail::bestRouteFor(model, hostOrder(destAddrNetworkOrder));
  if (!chosen) return kErrorNetworkUnreachable;
  const auto& route = chosen->route;
  row = IpForwardRow{};
  row.ForwardDest = networkOrder(sim::detail::ipv4Value(route.destination).value_or(0));
  row.ForwardMask = networkOrder(sim::detail::ipv4Value(route.mask).value_or(0));
  row.ForwardNextHop = networkOrder(sim::detail::ipv4Value(route.gateway).value_or(0));
  row.ForwardIfIndex = static_cast<std::uint32_t>(route.ifIndex);
  row.ForwardType = route.gateway == "0.0.0.0" ? kForwardTypeDirect : kForwardTypeIndirect;
  row.ForwardProto = kProtoNetMgmt;
  row.ForwardMetric1 = static_cast<std::uint32_t>(sim::detail::effectiveMetric(model, route));
  row.ForwardMetric2 = row.ForwardMetric3 = row.ForwardMetric4 = row.ForwardMetric5 = 0xFFFFFFFFu;
  return 0;
}

AdaptersInfoAnswer getAdaptersInfo() {
  if (!sim::detail::hostFlag("ipHelperAvailable", true)) return {kErrorProcNotFound, {}};
  const NetworkModel model = loadModel();
  AdaptersInfoAnswer answer;
  for (const auto& a : model.adapters) {
    AdapterInfo info;
    info.Index = static_cast<std::uint32_t>(a.index);
    info.AdapterName = strf("{%08X-0000-4000-8000-%012X}", a.index, a.index);
    info.Description = a.description;
    for (const auto& text : a.addresses) {
      if (auto prefix = sim::detail::ipv4Prefix(text)) {
        info.IpAddresses.push_back(sim::detail::ipv4Text(prefix->address));
        info.IpMasks.push_back(sim::detail::ipv4Text(prefix->mask));
      }
    }
    if (info.IpAddresses.empty()) {
      info.IpAddresses.push_back("0.0.0.0");
      info.IpMasks.push_back("0.0.0.0");
    }
    info.Gateways.push_back(a.gateway.empty() ? "0.0.0.0" : a.gateway);
    answer.adapters.push_back(std::move(info));
  }
  if (answer.adapters.empty()) answer.status = kErrorNoData;
  return answer;
}

Result<std::vector<NetInterface>> listInterfaces() {
  const NetworkModel model = loadModel();
  std::vector<NetInterface> out;
  out.push_back(NetInterface{sim::detail::kLoopbackIndex, sim::detail::kLoopbackName, true, true,
                             {"127.0.0.1/8", "::1/128"}});
  for (const auto& a : model.adapters) out.push_back(NetInterface{a.index, a.name, a.up, false, a.addresses});
  return out;
}

std::optional<ConnectedState> internetGetConnectedState() {
  if (!sim::detail::hostFlag("winInetAvailable", true)) return std::nullopt;
  const std::shared_ptr<const Json> held = sim::detail::stateSnapshot();
  const Json& state = *held;
  const Json* host = sim::detail::findMember(state, "host");
  const Json* forced = host ? sim::detail::findMember(*host, "connectedState") : nullptr;
  if (forced != nullptr && forced->is_object()) {
    return ConnectedState{forced->value("connected", false), forced->value("flags", std::uint32_t{0})};
  }
  const NetworkModel model = loadModel();
  for (const auto& route : model.routes) {
    const auto* adapter = sim::detail::adapterByIndex(model, route.ifIndex);
    if (route.destination == "0.0.0.0" && route.mask == "0.0.0.0" && adapter != nullptr && adapter->up) {
      return ConnectedState{true, kConnectionLan};
    }
  }
  return ConnectedState{false, 0};
}

bool internetSetOptionNull(std::uint32_t option) {
  if (!sim::detail::hostFlag("winInetAvailable", true)) return false;
  sim::detail::appendRecord("winInetOptions", Json(option));
  return true;
}

Result<std::string> udpOutboundLocalAddress(std::string_view ipPort, std::chrono::milliseconds /*limit*/) {
  const auto colon = ipPort.rfind(':');
  auto destination = sim::detail::ipv4Value(ipPort.substr(0, colon));
  if (colon == std::string_view::npos || !destination) {
    return fail(strf("dial udp4 %.*s: The requested address is not valid in its context.",
                     static_cast<int>(ipPort.size()), ipPort.data()));
  }
  auto chosen = sim::detail::bestRouteFor(loadModel(), *destination);
  if (!chosen) {
    return fail(strf("dial udp4 %.*s: A socket operation was attempted to an unreachable network.",
                     static_cast<int>(ipPort.size()), ipPort.data()));
  }
  return chosen->localAddress;
}

Result<std::string> interactiveUserSid() {
  const std::shared_ptr<const Json> held = sim::detail::stateSnapshot();
  const Json& state = *held;
  const Json* host = sim::detail::findMember(state, "host");
  const Json* configured = host ? sim::detail::findMember(*host, "interactiveUserSid") : nullptr;
  std::string sid = sim::userSid();
  if (configured != nullptr && configured->is_string()) sid = configured->get<std::string>();
  if (sid.empty()) return fail("There is no shell window on this desktop.");
  // The desktop user's profile is loaded, and with it the per-user Internet options key.
  (void)regCreateKey(Hive::Users, sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
  return sid;
}

Result<std::string> currentUserName() {
  if (sim::detail::hostFlag("userNameUnknown", false)) return fail("GetUserNameW: The user name is not available.");
  return sim::userName();
}

}  // namespace tavrix::platform
