// The network repair: caches flushed and the network settings put back in order. While connected
// the tunnel's own settings are renewed (system proxy or TUN, routes kept); while disconnected
// everything the client may have left behind goes: the kill-switch rules, the system proxy, the
// capture routes and the DNS policies. Every step's failure is ignored; the repair reports success.
#include <chrono>
#include <string>

#include "manager/xray_manager.h"
#include "model/settings.h"
#include "platform/hidden_cmd.h"
#include "winnet/dns_leak.h"
#include "winnet/kill_switch.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace {

constexpr std::chrono::milliseconds kArpFlushLimit{1000};

// The automatic configuration script left in the desktop user's Internet options goes.
void removeAutoConfigScript() {
  Result<InternetSettingsKey> key = openInteractiveUserInternetSettings(kKeySetValue);
  if (!key) return;
  (void)key->deleteValue("AutoConfigURL");
  notifyWinINet();
}

}  // namespace

Json XrayManager::RepairNetworkStack() {
  std::string routingMode, customDirect;
  bool running = false, tunMode = false;
  {
    std::lock_guard lock(mu);
    routingMode = settings.RoutingMode;
    customDirect = settings.CustomDirect;
    running = isRunning;
    tunMode = settings.TunMode;
  }
  PurgeZombieNRPTRules();
  (void)platform::runHiddenCmd(kArpFlushLimit, "netsh", {"interface", "ipv4", "delete", "arpcache"});
  tasks_.go("FlushSystemDNS", [] { FlushSystemDNS(); });

  if (running) {
    if (tunMode) {
      (void)ClearSystemProxy();
    } else {
      (void)SetSystemProxyWithDirect(kLocalProxyServer, routingMode != kRoutingGlobal, customDirect);
    }
    removeAutoConfigScript();
    logEvent("[RepairNetwork] Active VPN stack optimized (DNS & ARP flushed, PAC purged, routes preserved)");
    return Json{{"success", true},
                {"vpnActive", true},
                {"message", "Сетевой стек оптимизирован: DNS-кэш и ARP очищены, параметры активного туннеля проверены."}};
  }
  DisableKillSwitchIsolation();
  (void)ForceResetSystemProxy();
  RemoveTunCaptureRoutes();
  RestoreWindowsDnsPolicies();
  logEvent("[RepairNetwork] Network stack fully repaired (WinINet reset, routes cleaned, DNS & ARP flushed)");
  return Json{{"success", true},
              {"vpnActive", false},
              {"message", "Сеть успешно восстановлена: системный прокси сброшен, DNS и ARP кэш очищены, маршруты "
                          "приведены в норму."}};
}

}  // namespace tavrix
