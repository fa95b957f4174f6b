// The process list on the simulated host: the real processes of /proc.
// Two environment variables of a process shape how it is reported, so that tests can stand in
// their own child processes for Windows programs:
//   TAVRIX_SIM_IMAGE_NAME  its image name (otherwise the name of its program file, else its comm);
//   TAVRIX_SIM_PARENT_PID  its parent's id. Windows keeps the creator's id after the creator has
//                          ended, while Linux re-parents an orphan to init; a process that carries
//                          this variable reports its creator the Windows way.
// Ending a process goes through a pidfd, so the process opened is the one signalled and waited
// for even if its id is reused meanwhile. Linux cannot set another process's exit code: the
// process is ended with SIGKILL.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/text.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_process_list.h"

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImageNameVariable = "TAVRIX_SIM_IMAGE_NAME=";
constexpr std::string_view kParentPidVariable = "TAVRIX_SIM_PARENT_PID=";
constexpr const char* kTextInvalidParameter = "The parameter is incorrect.";

std::optional<std::uint32_t> parseId(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file of /proc, empty when it cannot be read: its process may end while it is read, and the
// read then fails (ESRCH) instead of ending.
std::string readSmallFile(const fs::path& path) { return platform::readFile(path).value_or(""); }

struct StatFields {
  char state = '?';
  std::uint32_t parentPid = 0;
};

// /proc/PID/stat is "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
std::optional<StatFields> readStat(const fs::path& dir) {
  const std::string stat = readSmallFile(dir / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  StatFields fields;
  std::string ppid;
  if (!(rest >> fields.state >> ppid)) return std::nullopt;
  fields.parentPid = parseId(ppid).value_or(0);
  return fields;
}

// The value of one variable of the process's environment (readable for our own processes only).
std::optional<std::string> environmentValue(const std::string& environ, std::string_view prefix) {
  std::size_t start = 0;
  while (start < environ.size()) {
    std::size_t end = environ.find('\0', start);
    if (end == std::string::npos) end = environ.size();
    const std::string_view entry(environ.data() + start, end - start);
    if (startsWith(entry, prefix)) return std::string(entry.substr(prefix.size()));
    start = end + 1;
  }
  return std::nullopt;
}

std::string realImageName(const fs::path& dir) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // A program file replaced while running shows as "name (deleted)".
    if (endsWith(name, " (deleted)")) name.resize(name.size() - 10);
    return name;
  }
  return trim(readSmallFile(dir / "comm"));
}

std::optional<ProcessEntry> readProcess(const fs::path& dir, std::uint32_t pid) {
  const auto stat = readStat(dir);
  // A zombie has ended; only its exit status is left for its parent to collect.
  if (!stat || stat->state == 'Z') return std::nullopt;
  ProcessEntry entry{pid, stat->parentPid, {}};
  const std::string environ = readSmallFile(dir / "environ");
  if (auto parent = environmentValue(environ, kParentPidVariable)) {
    entry.parentPid = parseId(*parent).value_or(entry.parentPid);
  }
  entry.imageName = environmentValue(environ, kImageNameVariable).value_or(realImageName(dir));
  return entry;
}

std::mutex terminationLimitMu;
std::optional<std::set<std::uint32_t>> terminationLimit;

bool terminationAllowed(std::uint32_t pid) {
  std::lock_guard lock(terminationLimitMu);
  return !terminationLimit || terminationLimit->contains(pid);
}

// The pidfd calls through syscall(): glibc 2.36's <sys/pidfd.h> declares them without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sendSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// Closes a descriptor at the end of a scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::vector<ProcessEntry>> processSnapshot() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return fail("cannot list /proc: " + ec.message());
  std::vector<ProcessEntry> processes;
  for (const auto& item : it) {
    const auto pid = parseId(item.path().filename().string());
    if (!pid) continue;
    // A process may end while we read it; it is simply not listed.
    if (auto entry = readProcess(item.path(), *pid)) processes.push_back(std::move(*entry));
  }
  return processes;
}

Result<void> terminateProcessById(std::uint32_t pid, std::uint32_t exitCode, std::uint32_t waitMs) {
  (void)exitCode;  // see the note at the top: SIGKILL carries no exit code
  if (pid == 0) return fail(strf("cannot open process 0: %s", kTextInvalidParameter));
  if (!terminationAllowed(pid)) return fail(strf("cannot open process %u: %s", pid, sim::detail::kTextAccessDenied));
  const int fd = openPidfd(static_cast<pid_t>(pid));
  if (fd < 0) {
    const char* text = errno == ESRCH ? kTextInvalidParameter : sim::detail::kTextAccessDenied;
    return fail(strf("cannot open process %u: %s", pid, text));
  }
  FdCloser closer{fd};
  if (sendSignal(fd, SIGKILL) != 0) {
    const char* text = errno == EPERM ? sim::detail::kTextAccessDenied : std::strerror(errno);
    return fail(strf("cannot terminate process %u: %s", pid, text));
  }
  // The pidfd becomes readable once the process has ended.
  pollfd ended{fd, POLLIN, 0};
  while (::poll(&ended, 1, static_cast<int>(waitMs)) < 0 && errno == EINTR) {
  }
  return ok();
}

bool waitForProcessExit(std::uint32_t pid, std::uint32_t waitMs) {
  if (pid == 0) return true;
  const int fd = openPidfd(static_cast<pid_t>(pid));
  if (fd < 0) return true;
  FdCloser closer{fd};
  // The pidfd becomes readable once the process has ended (a zombie counts as ended, as a process
  // whose handles are all that is left does on Windows).
  pollfd ended{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&ended, 1, static_cast<int>(waitMs))) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

struct OpenedProcess::Impl {
  pid_t pid = 0;
  int pidfd = -1;
  ~Impl() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

OpenedProcess::OpenedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenedProcess::~OpenedProcess() = default;

Result<std::unique_ptr<OpenedProcess>> openProcessForTermination(std::uint32_t pid) {
  if (pid == 0) return fail(strf("cannot open process 0: %s", kTextInvalidParameter));
  if (!terminationAllowed(pid)) return fail(strf("cannot open process %u: %s", pid, sim::detail::kTextAccessDenied));
  auto impl = std::make_unique<OpenedProcess::Impl>();
  impl->pid = static_cast<pid_t>(pid);
  impl->pidfd = openPidfd(impl->pid);
  if (impl->pidfd < 0) {
    const char* text = errno == ESRCH ? kTextInvalidParameter : sim::detail::kTextAccessDenied;
    return fail(strf("cannot open process %u: %s", pid, text));
  }
  return std::make_unique<OpenedProcess>(std::move(impl));
}

Result<fs::path> OpenedProcess::imagePath() const {
  std::error_code ec;
  fs::path image = fs::read_symlink(fs::path("/proc") / std::to_string(impl_->pid) / "exe", ec);
  // The pidfd still answering after the read means the path belonged to the process opened.
  pollfd ended{impl_->pidfd, POLLIN, 0};
  if (ec || ::poll(&ended, 1, 0) != 0) {
    return fail(strf("cannot read the image of process %d: %s", impl_->pid, sim::detail::kTextAccessDenied));
  }
  std::string text = image.string();
  if (endsWith(text, " (deleted)")) text.resize(text.size() - 10);
  return fs::path(text);
}

Result<void> OpenedProcess::terminate(std::uint32_t exitCode, std::uint32_t waitMs) {
  (void)exitCode;  // see the note at the top: SIGKILL carries no exit code
  if (sendSignal(impl_->pidfd, SIGKILL) != 0) {
    const char* text = errno == EPERM ? sim::detail::kTextAccessDenied : std::strerror(errno);
    return fail(strf("cannot terminate process %d: %s", impl_->pid, text));
  }
  pollfd ended{impl_->pidfd, POLLIN, 0};
  while (::poll(&ended, 1, static_cast<int>(waitMs)) < 0 && errno == EINTR) {
  }
  return ok();
}

}  // namespace tavrix::platform

namespace tavrix::sim {

void limitTerminationTo(std::optional<std::set<std::uint32_t>> pids) {
  std::lock_guard lock(platform::terminationLimitMu);
  platform::terminationLimit = std::move(pids);
}

}  // namespace tavrix::sim
