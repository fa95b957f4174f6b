#include "connection/connection_steps.h"

#include <algorithm>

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

bool isServerIndexLocked(const XrayManager& m, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < m.servers.size();
}

std::string serverNameLocked(const XrayManager& m, int index, const std::string& unnamed) {
  return isServerIndexLocked(m, index) ? m.servers[static_cast<std::size_t>(index)].Name : unnamed;
}

int nextAvailableServerLocked(const XrayManager& m, int current) {
  const auto count = static_cast<long long>(m.servers.size());
  for (long long step = 1; step < count; ++step) {
    const long long candidate = ((current + step) % count + count) % count;
    if (candidate != current && m.servers[static_cast<std::size_t>(candidate)].Available) {
      return static_cast<int>(candidate);
    }
  }
  return -1;
}

std::optional<std::chrono::nanoseconds> elapsedWithin(std::chrono::system_clock::time_point since,
                                                      std::chrono::system_clock::time_point now,
                                                      std::chrono::milliseconds window) {
  if (since == std::chrono::system_clock::time_point{}) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
  if (elapsed.count() < 0 || elapsed >= window) return std::nullopt;
  return elapsed;
}

std::chrono::milliseconds failbackInterval(std::chrono::milliseconds base, int penalty) {
  constexpr int kMaxDoublings = 3;
  if (penalty <= 0) return base;
  return base * (1 << std::min(penalty, kMaxDoublings));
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
