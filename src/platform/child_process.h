#pragma once
// Child programs the client starts and owns (the proxy core), shaped like CreateProcessW with
// CREATE_NEW_PROCESS_GROUP and a hidden start-up window: arguments passed one by one (no shell), a
// working folder, extra environment appended to the client's own, standard output and standard
// error into an open file or discarded. Children share the client's console, which a GUI client
// allocates once with its window hidden, so that CTRL_BREAK_EVENT reaches a child's group (a
// console is shared or none is reached; CREATE_NO_WINDOW would give each child its own).
//
// Every child belongs to one process-wide job object (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) that
// stays open for the client's lifetime, so a child dies with the client however the client ends.
// On the simulated host the job is a parent-death signal (SIGKILL) plus the child's own process
// group, and CTRL_BREAK_EVENT is SIGINT to that group.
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

namespace tavrix::platform {

struct ChildProcessSpec {
  std::filesystem::path program;            // full path of the program file
  std::vector<std::string> args;            // arguments after the program name
  std::filesystem::path workingDir;         // empty: the client's own working folder
  // "NAME=value" entries appended in this order to the client's environment. A name that is
  // already set (or given twice) takes the later value, as the child would otherwise see two.
  std::vector<std::string> extraEnv;
  // Receives the child's standard output and standard error; nullptr discards them. The caller
  // keeps the file open while the start runs; the child keeps its own copy afterwards.
  std::FILE* output = nullptr;
};

// A started child. Every member may be called from several threads at once (an exit watcher may
// wait while a stop kills). Destroying the object does not end the process: it stays in the job.
class ChildProcess {
 public:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const;
  // Waits up to `limit` for the process to end; true once it has ended.
  bool waitForExit(std::chrono::milliseconds limit);
  // The exit code once the process has ended, nullopt while it runs. On the simulated host a
  // process ended by a signal reports 128 + the signal number, and -1 when the code was lost.
  std::optional<int> exitCode();
  // TerminateProcess. Succeeds also when the process had already ended.
  Result<void> kill();
  // GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) to the child's process group.
  Result<void> sendCtrlBreak();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the program suspended, puts it into the client's job, then lets it run.
Result<std::unique_ptr<ChildProcess>> startChildProcess(const ChildProcessSpec& spec);

// Puts a running process into the client's job (creating the job on first use). A process that
// startChildProcess started is already in it, and the call then only confirms that.
Result<void> assignToClientJob(std::uint32_t pid);

// --- portable pieces both implementations share ---

// Joins arguments into one Windows command line that CommandLineToArgvW splits back into exactly
// these arguments (the inverse of splitWindowsCommandLine).
std::string joinWindowsCommandLine(const std::vector<std::string>& args);

// The file name of the system program a bare name stands for: "route" and "ROUTE.EXE" give
// "route.exe" and "ROUTE.EXE". System programs are started from the system folders by their full
// paths only and never looked up in the client's folder, the current folder or PATH, where any
// program of the user could have planted one; so a name with a folder or a drive in it (".\route",
// "C:route.exe") is an error.
Result<std::string> systemProgramFileName(std::string_view program);

// The environment a child gets: `base` ("NAME=value" entries) with `extra` appended in order; an
// entry whose name appears again later is dropped, so every name occurs once with its last value.
// Windows compares names without regard to case, POSIX hosts exactly.
enum class EnvNames { CaseSensitive, IgnoreCase };
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                          EnvNames names);

}  // namespace tavrix::platform
