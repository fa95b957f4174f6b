#include "support/helper_process.h"

#include "support/process_census.h"
#include "support/test_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavrix::testing {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// waitpid without blocking until the deadline; the raw status once the child is gone.
std::optional<int> waitStatus(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& args) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  std::vector<std::string> argvStrings{TAVRIX_TEST_HELPER};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  const int rc = ::posix_spawn(&pid_, TAVRIX_TEST_HELPER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + std::string(TAVRIX_TEST_HELPER) + ": " + std::strerror(rc));
  }
}

HelperProcess::~HelperProcess() {
  kill();
  closeFd(input_);
  closeFd(output_);
}

std::optional<std::string> HelperProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (output_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{output_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[256];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool HelperProcess::writeLine(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void HelperProcess::closeInput() { closeFd(input_); }

void HelperProcess::kill() {
  if (pid_ <= 0) return;
  killAndReap(pid_);
  pid_ = -1;
}

bool HelperProcess::waitEnded(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  if (!waitStatus(pid_, timeout)) return false;
  pid_ = -1;
  return true;
}

std::optional<int> HelperProcess::waitExitCode(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto status = waitStatus(pid_, timeout);
  if (!status) return std::nullopt;
  pid_ = -1;
  if (!WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

std::optional<int> reapChild(pid_t pid, std::chrono::milliseconds timeout) {
  auto status = waitStatus(pid, timeout);
  if (!status) {
    int ignored = 0;
    if (::waitpid(pid, &ignored, WNOHANG) == 0) killAndReap(pid);  // still our child, still running
    noteEndedProcess(pid);
    return std::nullopt;
  }
  noteEndedProcess(pid);
  if (!WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

}  // namespace tavrix::testing
