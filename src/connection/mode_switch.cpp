// The switch between system-proxy mode and TUN mode. The setting is saved first; while connected
// the running connection follows at once: to the system proxy by pointing WinINet at the core
// (the core keeps running), to TUN by preparing the environment around the adapter and reloading
// the core's routing (a restart when that fails).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "manager/xray_manager.h"
#include "platform/process.h"
#include "winnet/kill_switch.h"
#include "winnet/physical_route.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace {

constexpr const char* kAdminRequiredText = "Для режима TUN требуются права Администратора";

// What the switch reads under the manager's lock once the setting is stored.
struct ModeSwitchSnapshot {
  bool running = false;
  bool coreHasTun = false;  // the running core was started (or reloaded) with its TUN inbound
  bool bypassDomestic = true;
  std::string customDirect;
  std::filesystem::path corePath;
  ServerAddressesAndDomains serverNames;
};

Json okMap(bool tunMode) { return Json{{"status", "ok"}, {"tunMode", tunMode}}; }

ModeSwitchResult refused(Error error, const std::string& pageText) {
  return ModeSwitchResult{Json{{"status", "error"}, {"error", pageText}}, std::move(error)};
}

}  // namespace

ModeSwitchResult XrayManager::SwitchProxyMode(bool tunWanted) {
  ModeSwitchResult result;
  (void)runTransition(Transition::ModeSwitch, [&] {
    result = switchProxyModeNow(tunWanted);
    return ok();
  });
  return result;
}

ModeSwitchResult XrayManager::switchProxyModeNow(bool tunWanted) {
  std::lock_guard switching(switchModeMu_);
  ModeSwitchSnapshot snap;
  {
    std::lock_guard lock(mu);
    if (settings.TunMode == tunWanted) {
      Json map = okMap(tunWanted);
      map["message"] = "already in desired mode";
      return ModeSwitchResult{std::move(map), std::nullopt};
    }
    settings.TunMode = tunWanted;
    saveSettings();
    snap.running = isRunning;
    snap.coreHasTun = lastEffectiveTun;
    snap.bypassDomestic = settings.RoutingMode != kRoutingGlobal;
    snap.customDirect = snap.bypassDomestic ? settings.CustomDirect : std::string();
    snap.corePath = xrayBinPath;
    snap.serverNames = collectServerAddressesAndDomains();
  }
  if (!snap.running) {
    Json map = okMap(tunWanted);
    map["applied"] = false;
    return ModeSwitchResult{std::move(map), std::nullopt};
  }
  if (!tunWanted) {
    TeardownTunRouting();
    if (auto set = SetSystemProxyWithDirect(kLocalProxyServer, snap.bypassDomestic, snap.customDirect); !set) {
      logf("SwitchProxyMode: system proxy not set: %s", set.error().message.c_str());
    }
    {
      std::lock_guard lock(mu);
      lastEffectiveTun = false;
    }
    logLine("Switched to System Proxy mode (WinINet active, TUN routes & IPv6 guard cleaned)");
    Json map = okMap(false);
    map["fast"] = true;
    return ModeSwitchResult{std::move(map), std::nullopt};
  }

  // TUN mode needs the driver and Administrator rights; without them the setting goes back.
  const auto revertTunSetting = [this] {
    std::lock_guard lock(mu);
    settings.TunMode = false;
    saveSettings();
  };
  if (!platform::isUserAnAdmin()) {
    revertTunSetting();
    return refused(Error("admin required"), kAdminRequiredText);
  }
  if (auto wintun = ensureWintunDll(); !wintun) {
    revertTunSetting();
    return refused(wintun.error(), wintun.error().message);
  }
  (void)ClearSystemProxy();

  if (snap.coreHasTun) {
    SetupTunCaptureRoutes();
    {
      std::lock_guard lock(mu);
      lastEffectiveTun = true;
    }
    logLine("Fast-switched to TUN mode (hot routes restored, Wintun active)");
    Json map = okMap(true);
    map["fast"] = true;
    return ModeSwitchResult{std::move(map), std::nullopt};
  }

  EnsureFirewallRule(snap.corePath);
  std::optional<PhysicalRouteInfo> route;
  std::string interfaceName = "auto";
  std::string interfaceIPv4;
  if (auto detected = DetectPhysicalInterface()) {
    route = *detected;
    interfaceName = detected->InterfaceName;
    interfaceIPv4 = GetPhysicalInterfaceIPv4(interfaceName);
  } else {
    logf("SwitchProxyMode: no physical interface found (%s); the core binds to 'auto'",
         detected.error().message.c_str());
  }
  PrepareTunEnvironment(snap.serverNames.addresses, route);
  {
    std::lock_guard lock(mu);
    lastPhysIfaceName = interfaceName;
    lastPhysIPv4 = interfaceIPv4;
    lastServerDomains = snap.serverNames.domains;
    lastEffectiveTun = true;
  }
  if (auto reloaded = HotReloadRouting(); !reloaded) {
    logf("SwitchProxyMode: routing reload failed (%s); restarting the connection", reloaded.error().message.c_str());
    if (auto restarted = Restart(); !restarted) {
      logf("SwitchProxyMode: restart failed: %s", restarted.error().message.c_str());
      // The connection is gone: the page hears why instead of a switch that never happened.
      return refused(restarted.error(), restarted.error().message);
    }
  }
  Json map = okMap(true);
  map["fast"] = false;
  return ModeSwitchResult{std::move(map), std::nullopt};
}

}  // namespace tavrix
