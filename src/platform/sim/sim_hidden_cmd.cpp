// Hidden console tools on the simulated host. The programs of the host's system folder run
// against the model in this process (no shell, no real program is started); every run is recorded
// so tests can see which commands the client issued. As on Windows, a tool is only ever taken from
// the system folder: a name with a folder is refused, and a program the host lacks fails to start.
#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/text.h"
#include "platform/child_process.h"
#include "platform/hidden_cmd.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_host.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim {

namespace {

// Callers hold it shared while they call the observer; a replacement waits for them.
std::shared_mutex observerMu;
CommandObserver commandObserver;  // observerMu

}  // namespace

void setCommandObserver(CommandObserver observer) {
  std::unique_lock lock(observerMu);
  commandObserver = std::move(observer);
}

}  // namespace tavrix::sim

namespace tavrix::platform {

namespace {

// The tools of the host's system folder, by lower-case name without ".exe".
using ToolFunction = sim::detail::ToolRun (*)(const std::vector<std::string>& args);
struct Tool {
  std::string_view key;
  ToolFunction run;
};
constexpr Tool kTools[] = {
    {"route", sim::detail::runRouteTool},
    {"netsh", sim::detail::runNetshTool},
    {"ipconfig", sim::detail::runIpconfigTool},
    {"sc", sim::detail::runScTool},
    {"net", sim::detail::runNetTool},
    {"schtasks", sim::detail::runSchtasksTool},
};

ToolFunction findTool(const std::string& key) {
  for (const auto& tool : kTools) {
    if (tool.key == key) return tool.run;
  }
  return nullptr;
}

// "ROUTE.EXE" -> "route".
std::string toolKey(std::string_view fileName) {
  std::string key = toLowerAscii(fileName);
  if (endsWith(key, ".exe")) key.resize(key.size() - 4);
  return key;
}

std::chrono::milliseconds commandDelay(const std::string& key) {
  const std::shared_ptr<const Json> held = sim::detail::stateSnapshot();
  const Json& state = *held;
  const Json* host = sim::detail::findMember(state, "host");
  const Json* delays = host ? sim::detail::findMember(*host, "commandDelays") : nullptr;
  const Json* delay = delays ? sim::detail::findMember(*delays, key) : nullptr;
  if (delay == nullptr || !delay->is_number_integer()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(delay->get<long long>());
}

// One run as tests see it: `path` is the full path of the program started, "" when none was.
void record(std::string_view program, const std::string& path, const std::vector<std::string>& args,
            std::chrono::milliseconds limit, int exitCode, bool timedOut) {
  sim::detail::appendRecord("commands", Json{{"program", std::string(program)},
                                             {"path", path},
                                             {"args", args},
                                             {"limitMs", static_cast<long long>(limit.count())},
                                             {"exitCode", exitCode},
                                             {"timedOut", timedOut}});
  std::shared_lock lock(sim::observerMu);
  if (sim::commandObserver) {
    sim::commandObserver(sim::CommandRecord{std::string(program), path, args, limit.count(), exitCode, timedOut});
  }
}

}  // namespace

HiddenCmdResult runHiddenCmd(std::chrono::milliseconds limit, std::string_view program,
                             const std::vector<std::string>& args) {
  const std::string name(program);
  const Result<std::string> file = systemProgramFileName(program);
  if (!file) {
    record(program, "", args, limit, -1, false);
    return HiddenCmdResult{{}, file.error()};
  }
  const std::string key = toolKey(*file);
  const ToolFunction tool = findTool(key);
  if (tool == nullptr) {
    record(program, "", args, limit, -1, false);
    return HiddenCmdResult{{}, Error(strf("cannot start %s: %s", name.c_str(), sim::detail::kTextFileNotFound))};
  }
  const std::string path = std::string(sim::detail::kSystemFolder) + "\\" + *file;
  if (const auto delay = commandDelay(key); delay.count() > 0) {
    std::this_thread::sleep_for(std::min(delay, limit));
    if (delay >= limit) {
      record(program, path, args, limit, -1, true);
      return HiddenCmdResult{{}, Error(strf("%s did not finish within %lld ms and was ended", name.c_str(),
                                            static_cast<long long>(limit.count())))};
    }
  }
  const sim::detail::ToolRun run = tool(args);
  record(program, path, args, limit, run.exitCode, false);
  HiddenCmdResult result{run.output, std::nullopt};
  if (run.exitCode != 0) result.error = Error(strf("%s exited with status %d", name.c_str(), run.exitCode));
  return result;
}

}  // namespace tavrix::platform
