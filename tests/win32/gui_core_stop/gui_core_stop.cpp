// A GUI program stops its core gracefully. It starts the helper's "await-break" through the
// client's core launch (hidden, own process group, in the client's job) and checks:
//  - the child shares this program's console (its console's process list holds this process),
//    which GenerateConsoleCtrlEvent requires, and that console shows no window;
//  - the graceful stop's CTRL_BREAK reaches the child, which ends by itself with code 0 (a kill
//    gives code 1 and no "handled" line) long before the kill time-out.
// Wine 8 does not deliver CTRL_BREAK_EVENT (its server answers STATUS_NOT_IMPLEMENTED; it
// delivers CTRL_C_EVENT only, and lets it name a process group, which Windows does not). When the
// break cannot be sent, the delivery over the shared console is checked with CTRL_C_EVENT to the
// child's group instead. Exit code 0 when every check holds; the facts go to standard error.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/json.h"
#include "manager/core_process.h"
#include "win32_test_support.h"

namespace {

using namespace tavrix;
using std::chrono::milliseconds;

constexpr milliseconds kKillTimeout{20000};  // far beyond a delivered event; only a lost one waits it out
constexpr std::size_t kReadyLines = 2;       // "ready" and the console's process list

int report(bool passed, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", passed ? "PASS" : "FAIL", what.c_str());
  return passed ? 0 : 1;
}

bool waitForLines(const win32test::HelperOutput& output, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + win32test::kHelperLimit;
  while (output.lines().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

bool listsThisProcess(const std::string& line) {
  const Json ids = Json::parse(line, nullptr, false);
  if (!ids.is_array()) return false;
  for (const Json& id : ids) {
    if (id.is_number_unsigned() && id.get<std::uint32_t>() == ::GetCurrentProcessId()) return true;
  }
  return false;
}

bool consoleWindowVisible() {
  HWND window = ::GetConsoleWindow();
  return window != nullptr && ::IsWindowVisible(window);
}

}  // namespace

int main() {
  // The case under test: a GUI process without a console (GetConsoleCP fails without one).
  if (::GetConsoleCP() != 0) return report(false, "this GUI program already has a console; nothing would be proved");
  win32test::HelperOutput output;
  CoreLaunchPlan plan;
  plan.program = win32test::helperProgram();
  plan.args = {"await-break"};
  plan.workingDir = plan.program.parent_path();
  auto launched = CoreProcess::launch(plan, output.stream());
  if (!launched) return report(false, "cannot start the child: " + launched.error().message);
  const std::shared_ptr<CoreProcess> core = *launched;
  if (!waitForLines(output, kReadyLines) || output.lines()[0] != "ready") {
    (void)core->kill();
    return report(false, "the child did not start listening: " + output.text());
  }
  if (!listsThisProcess(output.lines()[1]) || consoleWindowVisible()) {
    (void)core->kill();
    return report(false, strf("the child does not share a hidden console with this program (console window %s, "
                              "child's console processes %s, this process %lu)",
                              consoleWindowVisible() ? "visible" : "hidden or none", output.lines()[1].c_str(),
                              ::GetCurrentProcessId()));
  }

  std::string expected = "handled break";
  const auto started = std::chrono::steady_clock::now();
  if (auto sent = core->sendCtrlBreak(); sent) {
    gracefulStopXrayProcess(core, kKillTimeout);  // the break is on its way: the stop waits, kills only if lost
  } else {
    std::fprintf(stderr, "CTRL_BREAK not delivered here (%s); checking the shared console with CTRL_C\n",
                 sent.error().message.c_str());
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, core->pid())) {
      (void)core->kill();
      return report(false, "CTRL_C to the shared console failed: " + win32test::systemErrorText(::GetLastError()));
    }
    expected = "handled interrupt";
    if (!core->waitForExit(kKillTimeout)) (void)core->kill();
  }
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  const std::optional<int> code = core->exitCode();
  const std::vector<std::string> lines = output.lines();
  const bool handled = lines.size() > kReadyLines && lines[kReadyLines] == expected;
  return report(code == 0 && handled, strf("exit code %s, stop took %lld ms, child wrote: %s",
                                           code ? std::to_string(*code).c_str() : "none",
                                           static_cast<long long>(took.count()), output.text().c_str()));
}
