// The TUN environment: preparation, adapter settings, capture routes, teardown and orphan purge.
#include "winnet/tun_environment.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/netaddr.h"
#include "common/task.h"
#include "common/text.h"
#include "platform/hidden_cmd.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "profile/build_profile.h"
#include "winnet/dns_leak.h"
#include "winnet/dns_responder.h"
#include "winnet/kill_switch.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_record.h"

namespace tavrix {

std::mutex tunAdapterMu;

namespace {

using std::chrono::milliseconds;

constexpr const char* kTcpipParametersPath = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

std::mutex timingsMu;
TunTimings currentTimings;           // timingsMu
TunHostResolver currentResolver;     // timingsMu; empty: the system resolver
std::vector<std::string> tunBypassRouteIPs;  // tunRouteMu
// Whether this process holds a 1 ms timer resolution request (tunRouteMu): teardown runs far more
// often than preparation, and only a request that was made is released.
bool timerResolutionRequested = false;
TaskGroup captureRouteChecks;

// One console tool run; true when it started and exited with status 0.
bool runTool(milliseconds limit, std::string_view program, const std::vector<std::string>& args) {
  return platform::runHiddenCmd(limit, program, args).ok();
}

// Runs the steps on short-lived threads and waits for all of them.
void runInParallel(const std::vector<std::function<void()>>& steps) {
  std::vector<std::thread> threads;
  threads.reserve(steps.size());
  for (const auto& step : steps) {
    threads.emplace_back([&step] { runGuarded("tun routing command", step); });
  }
  for (auto& thread : threads) thread.join();
}

// "route add ..." and, when that fails, the same with "change" (each with its own limit).
void addOrChangeRoute(std::vector<std::string> args, milliseconds addLimit, milliseconds changeLimit) {
  args.insert(args.begin(), "add");
  if (runTool(addLimit, "route", args)) return;
  args.front() = "change";
  (void)runTool(changeLimit, "route", args);
}

std::string ipv4Text(const IpAddress& address) {
  return strf("%u.%u.%u.%u", address.bytes[12], address.bytes[13], address.bytes[14], address.bytes[15]);
}

// An IPv4 address that may receive a host route: its dotted text, or nullopt.
std::optional<std::string> bypassCandidate(const IpAddress& address) {
  if (!address.isV4() || address.isLoopback()) return std::nullopt;
  std::string text = ipv4Text(address);
  if (text.starts_with(kTunSubnetPrefix)) return std::nullopt;
  return text;
}

// The resolver's answer within the limit; none when it fails or takes longer. A late answer is
// dropped by the resolving thread, which owns everything it touches.
std::vector<std::string> resolveWithin(const TunHostResolver& resolver, const std::string& host, milliseconds limit) {
  struct Pending {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<std::vector<std::string>>> answer;
  };
  auto pending = std::make_shared<Pending>();
  goTask("tun host resolve", [pending, resolver, host] {
    auto answer = resolver(host);
    std::lock_guard lock(pending->mu);
    pending->answer = std::move(answer);
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->mu);
  if (!pending->done.wait_for(lock, limit, [&] { return pending->answer.has_value(); })) {
    logf("TUN: resolving %s took longer than %lld ms - no host route for it", host.c_str(),
         static_cast<long long>(limit.count()));
    return {};
  }
  if (!*pending->answer) {
    logf("TUN: %s", pending->answer->error().message.c_str());
    return {};
  }
  return **pending->answer;
}

TunHostResolver effectiveResolver() {
  std::lock_guard lock(timingsMu);
  if (currentResolver) return currentResolver;
  return [](const std::string& host) { return platform::resolveHostAddresses(host); };
}

void deleteArpCache() { (void)runTool(milliseconds(800), "netsh", {"interface", "ipv4", "delete", "arpcache"}); }

void setInterfaceBothFamilies(const std::string& index, const std::vector<std::string>& settings, milliseconds limit) {
  for (const char* family : {"ipv4", "ipv6"}) {
    std::vector<std::string> args{"interface", family, "set", "interface", index};
    args.insert(args.end(), settings.begin(), settings.end());
    (void)runTool(limit, "netsh", args);
  }
}

// The stale host routes of the service's own nodes, velcor first, then dramon.
void deleteNodeHostRoutes() {
  const auto& nodes = buildProfile().nodes;
  for (const std::size_t index : {std::size_t{2}, std::size_t{1}}) {
    if (!parseIp(nodes[index].address)) continue;  // only a literal address is ever handed to route
    (void)runTool(milliseconds(500), "route", {"delete", std::string(nodes[index].address)});
  }
}

void addServerHostRoutesLocked(const std::vector<std::string>& addresses, const PhysicalRouteInfo& route) {
  const std::string index = std::to_string(route.InterfaceIndex);
  std::vector<std::function<void()>> steps;
  for (const auto& address : addresses) {
    tunBypassRouteIPs.push_back(address);
    steps.emplace_back([address, index, gateway = route.GatewayIP] {
      addOrChangeRoute({address, "mask", "255.255.255.255", gateway, "metric", "1", "IF", index}, milliseconds(1500),
                       milliseconds(1500));
    });
  }
  // Written down before they exist, so that the next start finds them even after a crash here.
  RememberServerHostRoutes(tunBypassRouteIPs);
  runInParallel(steps);
}

void EnsureUserTOSSetting() {
  if (auto set = platform::regSetDword(platform::Hive::LocalMachine, kTcpipParametersPath, "DisableUserTOSSetting", 0);
      !set) {
    logf("TUN: could not enable user TOS setting: %s", set.error().message.c_str());
  }
}

std::vector<std::string> captureRouteArgs(const TunCaptureRoute& row, const std::string& tunIndex) {
  std::vector<std::string> args{row.routeDest, "mask", row.routeMask, kTunGatewayIP, "metric", "1"};
  if (!tunIndex.empty()) {
    args.push_back("if");
    args.push_back(tunIndex);
  }
  return args;
}

void netshAddCaptureRoute(const TunCaptureRoute& row) {
  (void)runTool(milliseconds(2000), "netsh",
                {"interface", "ipv4", "add", "route", row.netshPrefix, kTunInterfaceName, kTunGatewayIP, "metric=1",
                 "store=active"});
}

// The capture rows the netsh route listing does not mention, added again; tunRouteMu is held.
void recheckCaptureRoutesLocked(const std::string& tunIndex) {
  const platform::HiddenCmdResult listing =
      platform::runHiddenCmd(milliseconds(2000), "netsh", {"interface", "ipv4", "show", "route"});
  if (!listing.ok()) return;
  for (const auto& row : kTunCaptureRoutes) {
    if (listing.output.find(row.netshPrefix) != std::string::npos) continue;
    logf("TUN: capture route %s missing after setup - adding it again", row.netshPrefix);
    if (!tunIndex.empty()) {
      std::vector<std::string> args = captureRouteArgs(row, tunIndex);
      args.insert(args.begin(), "add");
      (void)runTool(milliseconds(2000), "route", args);
    }
    netshAddCaptureRoute(row);
  }
}

void startCaptureRouteCheck(const std::string& tunIndex) {
  const milliseconds delay = tunTimings().captureRecheckDelay;
  captureRouteChecks.go("tun capture route check", [tunIndex, delay] {
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(tunRouteMu);
    if (isTunRoutingActive()) recheckCaptureRoutesLocked(tunIndex);
  });
}

void deleteLeftoverRoutesLocked() {
  std::vector<std::function<void()>> steps;
  for (const auto& address : tunBypassRouteIPs) {
    steps.emplace_back([address] { (void)runTool(milliseconds(1200), "route", {"delete", address}); });
  }
  for (const char* hop : {kTunAdapterIP, kTunGatewayIP}) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"delete", "0.0.0.0", hop},
             {"delete", "0.0.0.0", "mask", "128.0.0.0", hop},
             {"delete", "128.0.0.0", "mask", "128.0.0.0", hop}}) {
      steps.emplace_back([args] { (void)runTool(milliseconds(1200), "route", args); });
    }
  }
  runInParallel(steps);
}

// The teardown; tunRouteMu is held.
void teardownLocked() {
  deleteLeftoverRoutesLocked();
  RemoveTunCaptureRoutes();
  RestoreSystemProxyAfterTun();
  setTunRoutingActive(false);
  StopLocalIPv6DNSResponder();
  PurgeOrphanTunRoutes();
  DisableIPv6LeakProtection();
  if (timerResolutionRequested) {
    platform::endOneMillisecondTimerResolution();
    timerResolutionRequested = false;
  }
  // The physical interface gets back the weak host send and forwarding it had before; without a
  // record of them, weak host send is switched on again.
  if (const auto cached = GetCachedPhysicalRouteLocked();
      !RestoreInterfaceHostModels() && cached && cached->InterfaceIndex > 0) {
    setInterfaceBothFamilies(std::to_string(cached->InterfaceIndex), {"weakhostsend=enabled"}, milliseconds(1500));
  }
  // Under the kill switch's lock: the four LAN DNS firewall rules go and its record of them.
  RemoveKillSwitchLanDnsRules();
  tunBypassRouteIPs.clear();
  SetCachedPhysicalRouteLocked(std::nullopt);
  PurgeZombieNRPTRules();
  deleteArpCache();
  FlushSystemDNS();
  ForgetTunRecord();
}

bool usableRoute(const std::optional<PhysicalRouteInfo>& route) {
  return route && !route->GatewayIP.empty() && route->InterfaceIndex >= 1;
}

// The interface's index for one family's row changed to the strong host model through the API:
// nullopt when the API failed, else whether a write happened.
std::optional<bool> enforceStrongHostRow(int family, int interfaceIndex) {
  platform::IpInterfaceRow row;
  row.Family = family;
  row.InterfaceIndex = static_cast<std::uint32_t>(interfaceIndex);
  if (const auto status = platform::getIpInterfaceEntry(row); status != 0) {
    logf("TUN: GetIpInterfaceEntry(family %d, interface %d) failed with error %u", family, interfaceIndex, status);
    return std::nullopt;
  }
  if (!row.WeakHostSend && !row.ForwardingEnabled) return false;
  row.WeakHostSend = false;
  row.ForwardingEnabled = false;
  if (const auto status = platform::setIpInterfaceEntry(row); status != 0) {
    logf("TUN: SetIpInterfaceEntry(family %d, interface %d) failed with error %u", family, interfaceIndex, status);
    return std::nullopt;
  }
  return true;
}

}  // namespace

TunTimings tunTimings() {
  std::lock_guard lock(timingsMu);
  return currentTimings;
}

void setTunTimings(const TunTimings& timings) {
  std::lock_guard lock(timingsMu);
  currentTimings = timings;
}

void setTunHostResolver(TunHostResolver resolver) {
  std::lock_guard lock(timingsMu);
  currentResolver = std::move(resolver);
}

std::vector<std::string> tunBypassAddressSet(const std::vector<std::string>& serverAddresses,
                                             const TunHostResolver& resolver, milliseconds limit) {
  std::vector<std::string> out;
  auto count = [&out](const IpAddress& address) {
    const auto text = bypassCandidate(address);
    if (text && std::find(out.begin(), out.end(), *text) == out.end()) out.push_back(*text);
  };
  for (const auto& entry : serverAddresses) {
    const std::string host = trim(entry);
    if (host.empty()) continue;
    if (const auto literal = parseIp(host)) {
      count(*literal);
      continue;
    }
    for (const auto& resolved : resolveWithin(resolver, host, limit)) {
      if (const auto address = parseIp(resolved)) count(*address);
    }
  }
  return out;
}

std::optional<int> findTunInterfaceIndex() {
  const auto interfaces = platform::listInterfaces();
  if (!interfaces) return std::nullopt;
  for (const auto& entry : *interfaces) {
    if (entry.Name == kTunInterfaceName) return entry.Index;
  }
  return std::nullopt;
}

void EnsureNetSetupServiceRunning() {
  (void)runTool(milliseconds(1500), "sc.exe", {"config", "NetSetupSvc", "start=", "demand"});
  (void)runTool(milliseconds(2000), "net.exe", {"start", "NetSetupSvc"});
}

void PrepareTunEnvironment(const std::vector<std::string>& serverAddresses, const std::optional<PhysicalRouteInfo>& route) {
  EnsureNetSetupServiceRunning();
  std::lock_guard lock(tunRouteMu);
  teardownLocked();
  deleteNodeHostRoutes();
  setTunRoutingActive(true);
  PurgeZombieNRPTRules();
  deleteArpCache();
  if (!usableRoute(route)) {
    logf("TUN: no usable physical route - server host routes are not added");
    return;
  }
  SetCachedPhysicalRouteLocked(route);
  const TunTimings timings = tunTimings();
  const std::vector<std::string> bypass = tunBypassAddressSet(serverAddresses, effectiveResolver(), timings.hostNameResolveLimit);
  (void)RememberInterfaceHostModel(route->InterfaceIndex);
  (void)EnsureStrongHostModelEnforced(route->InterfaceIndex);
  setInterfaceBothFamilies(std::to_string(route->InterfaceIndex), {"weakhostsend=disabled", "forwarding=disabled"},
                           milliseconds(1500));
  addServerHostRoutesLocked(bypass, *route);
  EnsureUserTOSSetting();
  platform::beginOneMillisecondTimerResolution();
  timerResolutionRequested = true;
  EnableIPv6LeakProtection();
  logf("TUN: environment prepared on interface %d via %s (%zu server host routes)", route->InterfaceIndex,
       route->GatewayIP.c_str(), bypass.size());
}

void ApplyTunAdapterPriority() {
  std::lock_guard adapterLock(tunAdapterMu);
  PurgeZombieNRPTRules();
  deleteArpCache();
  StartLocalIPv6DNSResponder();
  const TunTimings timings = tunTimings();
  std::optional<int> index;
  for (int attempt = 0; attempt < timings.adapterLookupAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(timings.adapterLookupInterval);
    index = findTunInterfaceIndex();
    if (index) break;
  }
  if (!index) {
    logf("TUN: adapter %s did not appear after %d lookups - adapter settings skipped", kTunInterfaceName,
         timings.adapterLookupAttempts);
    return;
  }
  const std::string tun = std::to_string(*index);
  const std::vector<std::vector<std::string>> settings{
      {"interface", "ipv4", "set", "interface", tun, "forwarding=disabled", "metric=1"},
      {"interface", "ipv6", "set", "interface", tun, "forwarding=disabled", "metric=1"},
      {"interface", "ipv6", "set", "interface", tun, "routerdiscovery=disabled"},
      {"interface", "ipv4", "set", "interface", tun, "netbios=disabled"},
      {"interface", "ipv4", "set", "dnsservers", tun, "static", kTunGatewayIP, "primary", "validate=no"},
      {"interface", "ipv6", "set", "dnsservers", tun, "static", kTunIPv6DNS, "primary", "validate=no"},
  };
  std::vector<std::function<void()>> steps;
  for (const auto& args : settings) {
    steps.emplace_back([args] { (void)runTool(milliseconds(1500), "netsh", args); });
  }
  runInParallel(steps);
  std::lock_guard routeLock(tunRouteMu);
  if (!isTunRoutingActive()) return;
  SetupTunCaptureRoutes();
  SuspendSystemProxyForTun();
  FlushSystemDNS();
}

void SetupTunCaptureRoutes() {
  const std::optional<int> index = findTunInterfaceIndex();
  const std::string tun = index && *index >= 1 ? std::to_string(*index) : std::string();
  std::vector<std::function<void()>> steps;
  for (const auto& row : kTunCaptureRoutes) {
    steps.emplace_back([&row, tun] {
      addOrChangeRoute(captureRouteArgs(row, tun), milliseconds(2000), milliseconds(1500));
      netshAddCaptureRoute(row);
    });
  }
  runInParallel(steps);
  startCaptureRouteCheck(tun);
}

void RemoveTunCaptureRoutes() {
  std::vector<std::function<void()>> steps;
  for (const auto& row : kTunCaptureRoutes) {
    steps.emplace_back([&row] {
      (void)runTool(milliseconds(500), "route", {"delete", row.routeDest, "mask", row.routeMask, kTunGatewayIP});
    });
    steps.emplace_back([&row] {
      (void)runTool(milliseconds(500), "netsh",
                    {"interface", "ipv4", "delete", "route", row.netshPrefix, kTunInterfaceName});
    });
  }
  runInParallel(steps);
}

void TeardownTunRouting(const std::vector<std::string>& extraAddresses) {
  std::lock_guard lock(tunRouteMu);
  teardownLocked();
  for (const auto& entry : extraAddresses) {
    if (parseIp(entry)) (void)runTool(milliseconds(2000), "route", {"delete", entry});
  }
}

void RecoverTunEnvironmentAfterCrash() {
  std::lock_guard lock(tunRouteMu);
  if (isTunRoutingActive() || !TunRecordExists()) return;
  logf("TUN: an earlier run ended without its teardown - undoing what its preparation changed");
  tunBypassRouteIPs = RecordedServerHostRoutes();
  teardownLocked();
}

void PurgeOrphanTunRoutes() {
  if (isTunRoutingActive()) return;
  if (const auto index = findTunInterfaceIndex(); index && *index > 0) {
    const std::string tun = std::to_string(*index);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"delete", "0.0.0.0", "mask", "0.0.0.0", "0.0.0.0", "if", tun},
             {"delete", "0.0.0.0", "mask", "0.0.0.0", kTunAdapterIP, "if", tun},
             {"delete", "0.0.0.0", "mask", "128.0.0.0", "if", tun},
             {"delete", "128.0.0.0", "mask", "128.0.0.0", "if", tun}}) {
      (void)runTool(milliseconds(500), "route", args);
    }
  }
  for (const char* prefix : {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"}) {
    (void)runTool(milliseconds(1200), "netsh", {"interface", "ipv4", "delete", "route", prefix, kTunInterfaceName});
  }
}

bool EnsureStrongHostModelEnforced(int interfaceIndex) {
  if (interfaceIndex < 1) return false;
  bool changed = false;
  bool apiFailed = !platform::ipInterfaceEntryApiAvailable();
  for (const int family : {platform::kFamilyIPv4, platform::kFamilyIPv6}) {
    if (apiFailed) break;
    const std::optional<bool> wrote = enforceStrongHostRow(family, interfaceIndex);
    if (!wrote) {
      apiFailed = true;
    } else {
      changed = changed || *wrote;
    }
  }
  if (apiFailed) {
    setInterfaceBothFamilies(std::to_string(interfaceIndex), {"weakhostsend=disabled", "forwarding=disabled"},
                             milliseconds(1200));
  }
  return changed;
}

std::vector<std::string> tunBypassRouteIPsSnapshot() {
  std::lock_guard lock(tunRouteMu);
  return tunBypassRouteIPs;
}

void waitForTunCaptureRouteChecks() { captureRouteChecks.join(); }

}  // namespace tavrix
