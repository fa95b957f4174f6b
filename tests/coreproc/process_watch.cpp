#include "process_watch.h"

#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"

namespace tavrix::testing {

namespace {

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or nullopt when there is no such process.
std::optional<char> processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  const std::size_t close = text.rfind(')');  // the command name may contain anything
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

template <class Pred>
bool pollUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool waitForFileText(const std::filesystem::path& path, const std::string& text, std::chrono::milliseconds timeout) {
  return pollUntil(
      [&] {
        auto content = platform::readFile(path);
        return content && content->find(text) != std::string::npos;
      },
      timeout);
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

bool isRunning(pid_t pid) {
  const auto state = processState(pid);
  return state && *state != 'Z' && *state != 'X';
}

bool processExists(pid_t pid) { return processState(pid).has_value(); }

bool waitUntilGone(pid_t pid, std::chrono::milliseconds timeout) {
  return pollUntil([pid] { return !processExists(pid); }, timeout);
}

std::optional<int> waitChildStatus(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  pollUntil(
      [&] {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) status = raw;
        return status.has_value() || (done < 0 && errno != EINTR);
      },
      timeout);
  return status;
}

}  // namespace tavrix::testing
