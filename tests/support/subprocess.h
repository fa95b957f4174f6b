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

// A child that runs while the test does; killed (SIGKILL, by pid) when the object ends.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads the child's standard output until a line equal to `line` arrives; false on EOF/timeout.
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGKILL and reap.
  void kill();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string buffered_;
};

}  // namespace tavrix::testing
