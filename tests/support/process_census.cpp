#include "support/process_census.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace tavrix::testing {

namespace fs = std::filesystem;

namespace {

std::mutex notedMu;
std::set<pid_t>& noted() {
  static std::set<pid_t> pids;
  return pids;
}

// A file of /proc, empty when it cannot be read (its process may end while it is read: the read
// then fails with ESRCH, which std::ifstream turns into an exception).
std::string readProcFile(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A process that exists and has not yet ended (a zombie has ended; only its parent's wait is left).
bool isRunning(pid_t pid) {
  const std::string stat = readProcFile(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::string commandLineOf(pid_t pid) {
  std::string text = readProcFile(pid, "cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

bool environmentHolds(pid_t pid, const std::string& entry) {
  const std::string env = readProcFile(pid, "environ");
  for (std::size_t start = 0; start < env.size();) {
    const std::size_t end = std::min(env.find('\0', start), env.size());
    if (env.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<pid_t> allProcessIds() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

void killAndReapIfChild(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  if (group > 0 && group == pid) ::kill(-group, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  (void)::waitpid(pid, &status, 0);  // fails with ECHILD for a process that is not ours
  noteEndedProcess(pid);
}

// A noted process that is no longer a child of this process was reaped by a plain waitpid; its id
// may already belong to another process.
void forgetProcessesReapedElsewhere() {
  std::lock_guard lock(notedMu);
  for (auto it = noted().begin(); it != noted().end();) {
    siginfo_t info{};
    const bool gone = ::waitid(P_PID, static_cast<id_t>(*it), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    it = gone ? noted().erase(it) : std::next(it);
  }
}

}  // namespace

void noteStartedProcess(pid_t pid) {
  std::lock_guard lock(notedMu);
  noted().insert(pid);
}

void noteEndedProcess(pid_t pid) {
  std::lock_guard lock(notedMu);
  noted().erase(pid);
}

std::vector<LiveProcess> liveTestProcesses(const std::optional<fs::path>& simRoot, bool includeNoted) {
  std::set<pid_t> candidates;
  if (includeNoted) {
    std::lock_guard lock(notedMu);
    candidates = noted();
  }
  if (simRoot) {
    const std::string entry = "TAVRIX_SIM_ROOT=" + simRoot->string();
    for (const pid_t pid : allProcessIds()) {
      if (pid != ::getpid() && environmentHolds(pid, entry)) candidates.insert(pid);
    }
  }
  std::vector<LiveProcess> live;
  for (const pid_t pid : candidates) {
    if (isRunning(pid)) live.push_back({pid, commandLineOf(pid)});
  }
  return live;
}

void expectNoLeftoverProcesses(const std::optional<fs::path>& simRoot, std::chrono::milliseconds grace) {
  forgetProcessesReapedElsewhere();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<LiveProcess> live = liveTestProcesses(simRoot, true);
  while (!live.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    live = liveTestProcesses(simRoot, true);
  }
  for (const LiveProcess& process : live) {
    ADD_FAILURE() << "the test left process " << process.pid << " running: " << process.commandLine;
    killAndReapIfChild(process.pid);
  }
}

}  // namespace tavrix::testing
