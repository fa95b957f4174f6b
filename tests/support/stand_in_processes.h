#pragma once
// Test support: real processes that stand in for Windows programs on the simulated host, which
// reports a process's image name and creator from its TAVRIX_SIM_IMAGE_NAME and
// TAVRIX_SIM_PARENT_PID variables. Each stand-in is a "sleep" started through a short-lived
// shell; while the object lives this process is the child subreaper, so stand-ins whose shell has
// ended become its children. Every stand-in is ended by its pid and reaped at the end.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace tavrix::testing {

class StandInProcesses {
 public:
  struct WithParent {
    pid_t parent = 0;
    pid_t child = 0;
  };

  StandInProcesses() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~StandInProcesses() {
    for (pid_t pid : started_) {
      if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) reap(pid, std::chrono::seconds(5));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  StandInProcesses(const StandInProcesses&) = delete;
  StandInProcesses& operator=(const StandInProcesses&) = delete;

  // A process named `imageName` whose creator (the shell) has already ended.
  pid_t startOrphan(const std::string& imageName) {
    const auto pids = launch(env(imageName, "$$") + kSleep + " & echo $!");
    return pids.at(0);
  }

  // A process named `imageName` whose creator, a "sleep" process, still runs.
  WithParent startWithLiveParent(const std::string& imageName) {
    const auto pids = launch(std::string(kSleep) + " & p=$!; " + env(imageName, "$p") + kSleep + " & echo $p $!");
    return {pids.at(0), pids.at(1)};
  }

  // Whether the process exists and has not ended (a zombie has ended).
  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  // Waits for our child to end and reaps it: the signal that ended it (0 for a normal exit), or
  // nullopt when it did not end in time.
  static std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      if (got < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static constexpr const char* kSleep = "sleep 30 </dev/null >/dev/null 2>&1";

  static std::string env(const std::string& imageName, const std::string& creator) {
    return "TAVRIX_SIM_IMAGE_NAME='" + imageName + "' TAVRIX_SIM_PARENT_PID=" + creator + " ";
  }

  std::vector<pid_t> launch(const std::string& script) {
    const ProcessResult result = runProcess({"/bin/sh", "-c", script}, std::chrono::seconds(10));
    std::istringstream out(result.out);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; out >> pid;) pids.push_back(pid);
    started_.insert(started_.end(), pids.begin(), pids.end());
    if (result.exitCode != 0 || pids.empty()) throw std::runtime_error("cannot start stand-in: " + result.err);
    return pids;
  }

  std::vector<pid_t> started_;
};

}  // namespace tavrix::testing
