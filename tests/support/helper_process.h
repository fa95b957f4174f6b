#pragma once
// Test support for the platform tests: runs the test helper program as a second process with
// pipes on its standard input and output, and never leaves it behind.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::testing {

class HelperProcess {
 public:
  // Starts TAVRIX_TEST_HELPER with the arguments; standard error stays the test's.
  explicit HelperProcess(const std::vector<std::string>& args);
  // Kills the helper (by its pid) if it still runs, and reaps it.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its output without the newline; nullopt at end of output or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool writeLine(std::string_view line);
  void closeInput();
  // SIGKILL and reap.
  void kill();
  // Whether it ended (in any way: exit, signal, termination) within the timeout; it is then reaped.
  bool waitEnded(std::chrono::milliseconds timeout);
  // The exit code once it exits normally within the timeout; nullopt otherwise.
  std::optional<int> waitExitCode(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int input_ = -1;   // its standard input
  int output_ = -1;  // its standard output
  std::string buffered_;
};

// Waits for a child of this process to end, up to the timeout: its exit code, or nullopt when it
// did not exit normally in time (it is then killed and reaped).
std::optional<int> reapChild(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tavrix::testing
