// Helper commands about the process itself: what it was started with, and children it starts.
#include "platform/win32/win32_defines.h"
// after the defines: the start-up window facts are read straight from Windows
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.h"
#include "helper_commands.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tavrix::win32helper {

namespace {

void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void sleepMs(const std::string& text) { std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(text))); }

}  // namespace

// args A B ...: the arguments as this process received them, a JSON list on one line.
int printArguments(const Args& args) {
  printLine(Json(args).dump());
  return 0;
}

// args-to-file FILE A B ...: the same list written to FILE (for starts without an output stream).
int writeArgumentsToFile(const Args& args) {
  if (args.empty()) return 64;
  const Args rest(args.begin() + 1, args.end());
  const std::u8string file(args[0].begin(), args[0].end());
  return platform::writeFile(std::filesystem::path(file), Json(rest).dump() + "\n") ? 0 : 1;
}

// exit N: ends with exit code N.
int exitWithCode(const Args& args) { return args.size() == 1 ? std::stoi(args[0]) : 64; }

// sleep MS: prints its process id, then sleeps.
int sleepAfterPrintingPid(const Args& args) {
  if (args.size() != 1) return 64;
  printLine(std::to_string(platform::currentProcessId()));
  sleepMs(args[0]);
  return 0;
}

// env NAME: the variable's value, or <unset>.
int printEnvironmentValue(const Args& args) {
  if (args.size() != 1) return 64;
  printLine(platform::getEnv(args[0]).value_or("<unset>"));
  return 0;
}

// cwd: the current folder.
int printCurrentFolder(const Args&) {
  const std::u8string folder = std::filesystem::current_path().u8string();
  printLine(std::string(folder.begin(), folder.end()));
  return 0;
}

// startup: how the start-up information asks this process to show its window, and whether it has
// a console window, as JSON.
int printStartupWindow(const Args&) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ::GetStartupInfoW(&startup);
  const Json facts = {
      {"useShowWindow", (startup.dwFlags & STARTF_USESHOWWINDOW) != 0},
      {"showWindow", startup.wShowWindow},
      {"consoleWindow", ::GetConsoleWindow() != nullptr},
      {"visibleConsoleWindow", ::GetConsoleWindow() != nullptr && ::IsWindowVisible(::GetConsoleWindow())},
  };
  printLine(facts.dump());
  return 0;
}

// await-break: prints "ready" and the ids of the processes attached to its console (a JSON list),
// then waits for a console control event; on the first one prints its name ("break" for
// CTRL_BREAK_EVENT, "interrupt" for CTRL_C_EVENT) and exits 0 by itself. Ended from outside, it
// prints nothing more. CTRL_C, which a new process group starts with ignored, is let in again.
int awaitConsoleBreak(const Args& args) {
  if (!args.empty()) return 64;
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  platform::installTerminationNotifications();
  DWORD ids[64] = {};
  const DWORD count = ::GetConsoleProcessList(ids, 64);
  Json attached = Json::array();
  for (DWORD i = 0; i < count && i < 64; ++i) attached.push_back(ids[i]);
  printLine("ready");
  printLine(attached.dump());
  printLine("handled " + platform::waitForTerminationNotification());
  return 0;
}

// job-grandchild MS: starts "sleep MS" of this program as its own child (so into this process's
// kill-on-close job), prints the child's process id and whether the job holds it, then sleeps.
int startGrandchildInJob(const Args& args) {
  if (args.size() != 1) return 64;
  auto self = platform::programPath();
  if (!self) {
    printLine("error: " + self.error().message);
    return 1;
  }
  platform::ChildProcessSpec spec;
  spec.program = *self;
  spec.args = {"sleep", args[0]};
  auto child = platform::startChildProcess(spec);
  if (!child) {
    printLine("error: " + child.error().message);
    return 1;
  }
  printLine(std::to_string((*child)->pid()));
  auto inJob = platform::assignToClientJob((*child)->pid());
  printLine(inJob ? "in job" : "error: " + inJob.error().message);
  sleepMs(args[0]);
  return 0;
}

}  // namespace tavrix::win32helper
