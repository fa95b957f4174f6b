#pragma once
// Test support: real child processes, ended by their process id.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrix::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when it was killed or timed out
  std::string out;
  std::string err;
};

// Runs argv[0] with the current environment and waits for it (killing it after `timeout`).
ProcessResult runProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Starts argv[0] with the current environment and its output discarded; returns its pid. The
// caller ends and reaps it (reapChild in helper_process.h).
pid_t startProcess(const std::vector<std::string>& argv);

}  // namespace tavrix::testing
