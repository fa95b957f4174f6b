// Probe rounds over the whole server list: every server at once, the results merged into the
// list as it is by then, the cache saved, and the page told.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/task.h"
#include "health/probe_rules.h"
#include "health/server_telemetry.h"
#include "manager/main_page.h"
#include "manager/page_events.h"
#include "manager/xray_manager.h"
#include "subscription/server_cache.h"

namespace tavrix {

namespace {

// pingProbeRunning for the length of one round; nothing when a round is running already.
class ProbeRound {
 public:
  ProbeRound() {
    std::int32_t idle = 0;
    owned_ = pingProbeRunning.compare_exchange_strong(idle, 1);
  }
  ProbeRound(const ProbeRound&) = delete;
  ProbeRound& operator=(const ProbeRound&) = delete;
  ~ProbeRound() {
    if (owned_) pingProbeRunning.store(0);
  }
  bool owned() const { return owned_; }

 private:
  bool owned_ = false;
};

// Each server's probe as its own task, all at once; a probe that faulted leaves no result.
std::vector<std::optional<LivenessProbe>> probeAllServers(XrayManager& m, const std::vector<ServerProfile>& list) {
  std::vector<std::optional<LivenessProbe>> results(list.size());
  TaskGroup probes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The task guard logs a fault as "FATAL PANIC in probeServerLiveness: ...".
    probes.go("probeServerLiveness", [&m, &list, &results, i] { results[i] = m.probeServerLiveness(list[i]); });
  }
  probes.join();
  return results;
}

// A probe's outcome on its row: latency and load when available, -1 and 0 when not.
void applyProbe(ServerProfile& server, std::size_t position, const LivenessProbe& probe) {
  server.Available = probe.available;
  server.PingMs = probe.available ? probe.latencyMs : -1;
  server.Load = probe.available ? serverLoad(server, position) : 0;
}

// Copies the probed figures onto the rows of the list as it is now (it may have changed during the
// round): each row takes them from the first probed row of the same name and address.
void mergeProbedFigures(std::vector<ServerProfile>& servers, const std::vector<ServerProfile>& probed) {
  for (ServerProfile& row : servers) {
    for (const ServerProfile& result : probed) {
      if (result.Name != row.Name || result.Address != row.Address) continue;
      row.Available = result.Available;
      row.PingMs = result.PingMs;
      row.Load = result.Load;
      break;
    }
  }
}

// The page's callback with the new list, or without it when the list cannot be written as JSON.
std::string serversTelemetryScript(const std::vector<ServerProfile>& list) {
  try {
    Json rows = Json::array();
    for (const ServerProfile& server : list) rows.push_back(Json(serverProfileToJson(server)));
    return pageEventScript(PageEvent::ServersTelemetryUpdated, {toPageJson(rows)});
  } catch (const Json::exception&) {
    return pageEventScript(PageEvent::ServersTelemetryUpdated);
  }
}

}  // namespace

std::vector<ServerProfile> XrayManager::performPingsProbe() {
  const ProbeRound round;
  std::vector<ServerProfile> probed;
  {
    std::lock_guard lock(mu);
    if (!round.owned()) return servers;
    probed = servers;
  }
  if (probed.empty()) return {};

  const std::vector<std::optional<LivenessProbe>> results = probeAllServers(*this, probed);
  for (std::size_t i = 0; i < probed.size(); ++i) {
    if (results[i]) applyProbe(probed[i], i, *results[i]);
  }
  raiseFrontLatenciesToDirectReferences(probed);

  std::lock_guard lock(mu);
  mergeProbedFigures(servers, probed);
  saveServersCacheLocked();
  return servers;
}

void XrayManager::updatePingsAsync() {
  const std::vector<ServerProfile> list = performPingsProbe();
  if (!list.empty()) runMainPageScript(serversTelemetryScript(list));
}

std::vector<ServerProfile> XrayManager::RefreshPings() {
  tasks_.go("updatePingsAsync", [this] { updatePingsAsync(); });
  std::lock_guard lock(mu);
  return servers;
}

}  // namespace tavrix
