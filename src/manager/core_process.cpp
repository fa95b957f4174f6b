#include "manager/core_process.h"

#include <map>
#include <mutex>
#include <system_error>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "platform/files.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kShortestStopLimit{100};
constexpr std::chrono::milliseconds kWaitAfterKill{500};

// Counters of one inbound or outbound tag; nullopt when the value does not decode.
struct TagCounters {
  std::uint64_t down = 0;
  std::uint64_t up = 0;
};

std::optional<TagCounters> decodeTagCounters(const Json& value) {
  TagCounters counters;
  if (value.is_null()) return counters;
  if (!value.is_object()) return std::nullopt;
  if (readField(value, "downlink", counters.down) == FieldRead::WrongType) return std::nullopt;
  if (readField(value, "uplink", counters.up) == FieldRead::WrongType) return std::nullopt;
  return counters;
}

// One direction's table ("inbound" or "outbound"): tag -> counters. nullopt when it does not decode.
std::optional<std::map<std::string, TagCounters>> decodeTagTable(const Json& stats, const char* key) {
  std::map<std::string, TagCounters> table;
  const auto member = stats.find(key);
  if (member == stats.end() || member->is_null()) return table;
  if (!member->is_object()) return std::nullopt;
  for (const auto& [tag, value] : member->items()) {
    auto counters = decodeTagCounters(value);
    if (!counters) return std::nullopt;
    table.emplace(tag, *counters);
  }
  return table;
}

}  // namespace

CoreLaunchPlan coreLaunchPlan(const fs::path& xrayBinPath, const fs::path& appDir) {
  return CoreLaunchPlan{
      .program = xrayBinPath,
      .args = {"run", "-c", utf8Text(appDir / kCoreConfigFileName)},
      .workingDir = xrayBinPath.parent_path(),
      .extraEnv = {"GOGC=100", "GOMEMLIMIT=512MiB", "XRAY_LOCATION_ASSET=" + utf8Text(appDir)},
  };
}

Result<std::shared_ptr<CoreProcess>> CoreProcess::launch(const CoreLaunchPlan& plan, std::FILE* output) {
  auto child = platform::startChildProcess(platform::ChildProcessSpec{
      .program = plan.program,
      .args = plan.args,
      .workingDir = plan.workingDir,
      .extraEnv = plan.extraEnv,
      .output = output,
  });
  if (!child) return std::unexpected(child.error());
  return std::make_shared<CoreProcess>(std::move(*child));
}

Result<std::shared_ptr<CoreProcess>> launchManagerCore(XrayManager& manager) {
  const CoreLaunchPlan plan = coreLaunchPlan(manager.xrayBinPath, manager.appDir);
  // The session log must stay open while the child takes its copy of it.
  std::lock_guard lock(manager.logMu);
  return CoreProcess::launch(plan, manager.logFile.get());
}

fs::path corePidFilePath(const fs::path& appDir) { return appDir / kCorePidFileName; }

Result<void> writeCorePidFile(const fs::path& appDir, std::uint32_t pid) {
  auto written = platform::writeFileAtomic(corePidFilePath(appDir), std::to_string(pid));
  if (!written) return fail("cannot write the core's PID file: " + written.error().message);
  return ok();
}

void removeCorePidFile(const fs::path& appDir) {
  std::error_code ec;
  fs::remove(corePidFilePath(appDir), ec);
}

Result<void> writeCoreConfigFile(const fs::path& appDir, std::string_view document) {
  auto written = platform::writeFilePrivate(appDir / kCoreConfigFileName, document);
  if (!written) return fail("cannot write the core's configuration: " + written.error().message);
  return ok();
}

void wipeCoreConfigFile(const fs::path& appDir) {
  const fs::path file = appDir / kCoreConfigFileName;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  (void)platform::writeFile(file, "{}");
  fs::remove(file, ec);
}

TrafficReading readCoreTraffic(std::string_view metricsDocument) {
  auto doc = parseJson(metricsDocument);
  if (!doc || !doc->is_object()) return {};
  const auto stats = doc->find("stats");
  if (stats == doc->end() || stats->is_null()) return {};
  if (!stats->is_object()) return {};
  const auto inbound = decodeTagTable(*stats, "inbound");
  const auto outbound = decodeTagTable(*stats, "outbound");
  if (!inbound || !outbound) return {};

  const auto proxy = outbound->find("proxy");
  const auto direct = outbound->find("direct");
  if (proxy != outbound->end() || direct != outbound->end()) {
    TrafficReading sum;
    for (const auto& tag : {proxy, direct}) {
      if (tag == outbound->end()) continue;
      sum.down += tag->second.down;
      sum.up += tag->second.up;
    }
    return sum;
  }
  if (const auto tun = inbound->find("tun"); tun != inbound->end()) return {tun->second.down, tun->second.up};
  return {};
}

TrafficReading QueryXrayMetrics() {
  HttpRequest request;
  request.url = kCoreMetricsUrl;
  request.limits.dial = kCoreMetricsTimeLimit;
  request.limits.total = kCoreMetricsTimeLimit;
  request.limits.maxBody = 1024 * 1024;
  auto response = httpRequest(request);
  if (!response || response->status != 200) return {};
  return readCoreTraffic(response->body);
}

void gracefulStopXrayProcess(const std::shared_ptr<CoreProcess>& core, std::chrono::milliseconds limit) {
  if (!core || core->exitCode()) return;  // nothing runs: nothing to stop
  if (auto sent = core->sendCtrlBreak(); !sent) logf("core stop: %s", sent.error().message.c_str());
  if (core->waitForExit(limit < std::chrono::milliseconds(1) ? kShortestStopLimit : limit)) return;
  if (auto killed = core->kill(); !killed) logf("core stop: %s", killed.error().message.c_str());
  core->waitForExit(kWaitAfterKill);
}

void stopCoreProcess(const std::shared_ptr<CoreProcess>& core, const fs::path& appDir,
                     std::chrono::milliseconds limit) {
  gracefulStopXrayProcess(core, limit);
  removeCorePidFile(appDir);
}

Result<void> AssignXrayToGlobalJob(std::uint32_t pid) {
  if (pid == 0) return fail("global job object unavailable");
  return platform::assignToClientJob(pid);
}

}  // namespace tavrix
