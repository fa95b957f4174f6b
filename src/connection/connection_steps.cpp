#include "connection/connection_steps.h"

#include "connection/connection_state.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "model/settings.h"
#include "winnet/system_proxy.h"

namespace tavrix {

bool liftsWanBlock(bool killSwitch, const std::string& routingMode) {
  return killSwitch && routingMode != kRoutingGlobal;
}

int connectionServerIndexLocked(const XrayManager& m, int requested) {
  const auto count = static_cast<int>(m.rawConfigs.size());
  if (m.inFallbackMode && m.fallbackServerIndex >= 0) return m.fallbackServerIndex;
  if (requested == -1) return m.findBestServerIndexLocked();
  if (requested < 0 || requested >= count) return 0;
  return requested;
}

Result<int> configurationIndexLocked(XrayManager& m, int index) {
  if (m.rawConfigs.empty()) m.EnsureDefaultConfigsForUserLocked();
  if (m.rawConfigs.empty()) return fail(kNoConfigurationsText);
  if (index < 0 || index >= static_cast<int>(m.rawConfigs.size())) return 0;
  return index;
}

Result<LaunchedCore> launchCoreIntoJob(XrayManager& m) {
  m.ensureGeodataAssets();
  auto launched = launchManagerCore(m);
  if (!launched) return std::unexpected(launched.error());
  LaunchedCore result{*launched, ok()};
  result.jobAssignment = AssignXrayToGlobalJob(result.core->pid());
  return result;
}

void pointSystemProxyAtCore(XrayManager& m, const std::string& routingMode, const std::string& customDirect) {
  const bool bypassDomestic = routingMode != kRoutingGlobal;
  if (auto set = SetSystemProxyWithDirect(kLocalProxyServer, bypassDomestic, customDirect); !set) {
    m.logEvent("WARN: system proxy not set: %s", set.error().message.c_str());
  }
}

}  // namespace tavrix
