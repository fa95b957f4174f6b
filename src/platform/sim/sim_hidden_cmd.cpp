// Hidden console tools on the simulated host. The programs of the host run against the model
// in this process (no shell, no real program is started); every run is recorded so tests can see
// which commands the client issued. A program the host lacks fails to start as on Windows.
#include <algorithm>
#include <thread>

#include "common/text.h"
#include "platform/hidden_cmd.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::platform {

namespace {

// "C:\Windows\System32\ROUTE.EXE" -> "route": the search path finds the same program.
std::string programKey(std::string_view program) {
  const auto slash = program.find_last_of("\\/");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string name = toLowerAscii(program);
  if (endsWith(name, ".exe")) name.resize(name.size() - 4);
  return name;
}

std::chrono::milliseconds commandDelay(const std::string& key) {
  const Json state = sim::readState();
  const Json* host = sim::detail::findMember(state, "host");
  const Json* delays = host ? sim::detail::findMember(*host, "commandDelays") : nullptr;
  const Json* delay = delays ? sim::detail::findMember(*delays, key) : nullptr;
  if (delay == nullptr || !delay->is_number_integer()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(delay->get<long long>());
}

void record(std::string_view program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
            int exitCode, bool timedOut) {
  sim::detail::appendRecord("commands", Json{{"program", std::string(program)},
                                             {"args", args},
                                             {"limitMs", static_cast<long long>(limit.count())},
                                             {"exitCode", exitCode},
                                             {"timedOut", timedOut}});
}

}  // namespace

HiddenCmdResult runHiddenCmd(std::chrono::milliseconds limit, std::string_view program,
                             const std::vector<std::string>& args) {
  const std::string key = programKey(program);
  const std::string name(program);
  if (key != "route") {
    record(program, args, limit, -1, false);
    return HiddenCmdResult{{}, Error(strf("cannot start %s: %s", name.c_str(), sim::detail::kTextFileNotFound))};
  }
  if (const auto delay = commandDelay(key); delay.count() > 0) {
    std::this_thread::sleep_for(std::min(delay, limit));
    if (delay >= limit) {
      record(program, args, limit, -1, true);
      return HiddenCmdResult{{}, Error(strf("%s did not finish within %lld ms and was ended", name.c_str(),
                                            static_cast<long long>(limit.count())))};
    }
  }
  const sim::detail::ToolRun run = sim::detail::runRouteTool(args);
  record(program, args, limit, run.exitCode, false);
  HiddenCmdResult result{run.output, std::nullopt};
  if (run.exitCode != 0) result.error = Error(strf("%s exited with status %d", name.c_str(), run.exitCode));
  return result;
}

}  // namespace tavrix::platform
