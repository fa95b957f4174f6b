#pragma once
// The proxy core as the client runs it: its command line and environment, the PID file, the
// metrics reading, the graceful stop and the job that ties the core's life to the client's.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "manager/traffic_stats.h"
#include "model/core_ports.h"
#include "platform/child_process.h"

namespace tavrix {

class XrayManager;

// How long one metrics reading may take.
inline constexpr std::chrono::milliseconds kCoreMetricsTimeLimit{200};

inline constexpr const char* kCorePidFileName = "tavrix_xray.pid";
inline constexpr const char* kCoreConfigFileName = "config.json";

// How the core is started: program, arguments, working folder and the environment entries
// appended to the client's own.
struct CoreLaunchPlan {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path workingDir;
  std::vector<std::string> extraEnv;
};

// "run -c <appDir>/config.json" in the core's own folder, with the core's memory settings and
// the application folder as the place of its geodata.
CoreLaunchPlan coreLaunchPlan(const std::filesystem::path& xrayBinPath, const std::filesystem::path& appDir);

// A running (or ended) core child process; the manager's `cmd` holds one.
class CoreProcess {
 public:
  explicit CoreProcess(std::unique_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}

  // Starts the core hidden, in its own process group and in the client's job. Its standard output
  // and standard error go to `output` (the open session log) or are discarded when it is nullptr.
  static Result<std::shared_ptr<CoreProcess>> launch(const CoreLaunchPlan& plan, std::FILE* output);

  std::uint32_t pid() const { return child_->pid(); }
  bool waitForExit(std::chrono::milliseconds limit) { return child_->waitForExit(limit); }
  std::optional<int> exitCode() { return child_->exitCode(); }
  Result<void> kill() { return child_->kill(); }
  Result<void> sendCtrlBreak() { return child_->sendCtrlBreak(); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

// Launches the manager's core (`xrayBinPath`, `appDir`) with the manager's session log as its
// output. Takes only `logMu`, and only while the process is being created.
Result<std::shared_ptr<CoreProcess>> launchManagerCore(XrayManager& manager);

// --- PID file ---
std::filesystem::path corePidFilePath(const std::filesystem::path& appDir);
// Writes the decimal process id; done after a successful start.
Result<void> writeCorePidFile(const std::filesystem::path& appDir, std::uint32_t pid);
// Removes it (a missing file is fine); done on stop.
void removeCorePidFile(const std::filesystem::path& appDir);

// --- configuration file ---
// Writes the core's configuration document to "config.json" in appDir, readable by the user only
// (it names the user's id).
Result<void> writeCoreConfigFile(const std::filesystem::path& appDir, std::string_view document);
// Overwrites a present "config.json" with "{}" and deletes it: the user's id does not stay on disk
// once the core has read it.
void wipeCoreConfigFile(const std::filesystem::path& appDir);

// --- metrics (TrafficReading is in manager/traffic_stats.h) ---
// The client's reading of the core's metrics document: the sum of the outbound tags "proxy" and
// "direct" when either is present, else the inbound tag "tun", else zero. A document that does not
// decode (wrong types included) reads as zero.
TrafficReading readCoreTraffic(std::string_view metricsDocument);

// One reading of the running core's counters: GET kCoreMetricsUrl within kCoreMetricsTimeLimit.
// Any failure (no answer, not 200, not the expected document) reads as zero.
TrafficReading QueryXrayMetrics();

// --- stopping ---

// CTRL_BREAK to the core's process group, then waits up to `limit` (100 ms when under 1 ms) for
// it to end; kills it when it has not, and waits up to 500 ms more. Nothing when `core` is empty.
void gracefulStopXrayProcess(const std::shared_ptr<CoreProcess>& core, std::chrono::milliseconds limit);

// The stop of a connection's core: the graceful stop above, then the PID file goes.
void stopCoreProcess(const std::shared_ptr<CoreProcess>& core, const std::filesystem::path& appDir,
                     std::chrono::milliseconds limit);

// Puts the core into the client's job object (the core then dies with the client).
Result<void> AssignXrayToGlobalJob(std::uint32_t pid);

}  // namespace tavrix
