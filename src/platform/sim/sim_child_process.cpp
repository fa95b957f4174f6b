// Child processes on the simulated host: real POSIX processes.
//
// The client's job object becomes a parent-death signal: every child asks the kernel for SIGKILL
// when its parent goes away, also when the client itself is SIGKILLed. The kernel sends that
// signal when the *thread* that forked the child ends, so all children are forked by one
// long-lived thread ("the job thread") that lives as long as the process. The same thread reaps
// children whose handles were dropped while they still ran. Each child leads its own process
// group, so CTRL_BREAK_EVENT maps to SIGINT sent to that group.
#include <shared_mutex>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/environment_lock.h"
#include "common/text.h"
#include "platform/child_process.h"

extern char** environ;

namespace tavrix::platform {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// glibc 2.36 declares the pidfd functions without C linkage; the system calls are used directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> clientEnvironment() {
  std::vector<std::string> env;
  std::shared_lock lock(environmentLock());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the forked child needs, prepared before the fork: between fork and exec the child
// may only make async-signal-safe calls.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> argv;  // program name first
  std::vector<std::string> envp;
  std::string workingDir;         // empty: inherit
  int stdinFd = -1;               // /dev/null
  int outputFd = -1;              // the output file or /dev/null
};

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
};

// What the child tells the parent through the status pipe when it cannot exec.
struct ChildFailure {
  enum Stage : int { ParentGone = 1, WorkingDir, Exec } stage;
  int error;
};

[[noreturn]] void childFail(int statusFd, ChildFailure::Stage stage, int error) {
  const ChildFailure failure{stage, error};
  [[maybe_unused]] const ssize_t written = ::write(statusFd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the child between fork and exec.
[[noreturn]] void becomeChild(const LaunchPlan& plan, char* const* argv, char* const* envp, pid_t parent,
                              int statusFd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) childFail(statusFd, ChildFailure::ParentGone, ESRCH);  // died before prctl took hold
  // Dispositions the client set to "ignore" would survive exec: give the child the defaults.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(plan.stdinFd, STDIN_FILENO);
  ::dup2(plan.outputFd, STDOUT_FILENO);
  ::dup2(plan.outputFd, STDERR_FILENO);
  if (!plan.workingDir.empty() && ::chdir(plan.workingDir.c_str()) != 0) {
    childFail(statusFd, ChildFailure::WorkingDir, errno);
  }
  // No other descriptor of the client reaches the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.program.c_str(), argv, envp);
  childFail(statusFd, ChildFailure::Exec, errno);
}

std::string failureText(const LaunchPlan& plan, const ChildFailure& failure) {
  switch (failure.stage) {
    case ChildFailure::WorkingDir:
      return strf("cannot start %s: working folder %s: %s", plan.program.c_str(), plan.workingDir.c_str(),
                  errnoText(failure.error).c_str());
    case ChildFailure::Exec:
      return strf("cannot start %s: %s", plan.program.c_str(), errnoText(failure.error).c_str());
    case ChildFailure::ParentGone:
      break;
  }
  return strf("cannot start %s: the client ended while starting it", plan.program.c_str());
}

// The process-wide job: the thread that forks every child and reaps the abandoned ones, and the
// set of children that are alive (started here and not yet reaped).
class ClientJob {
 public:
  static ClientJob& instance() {
    // Never destroyed: the job thread keeps using it until the process ends.
    static ClientJob* const job = new ClientJob;
    return *job;
  }

  Result<Spawned> spawn(LaunchPlan& plan) {
    if (wakeFd_ < 0) return fail("cannot start child processes: no job thread (" + startError_ + ")");
    auto task = std::make_shared<std::packaged_task<Result<Spawned>()>>([&plan, this] { return forkChild(plan); });
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

  bool owns(pid_t pid) {
    std::lock_guard lock(mu_);
    return alive_.count(pid) > 0;
  }

  // The pid was reaped: it may belong to somebody else from now on.
  void forget(pid_t pid) {
    std::lock_guard lock(mu_);
    alive_.erase(pid);
  }

  // A handle was dropped while its process still ran: reap it when it ends.
  void adopt(pid_t pid, int pidfd) {
    if (wakeFd_ < 0) return closeFd(pidfd);
    post([this, pid, pidfd] { abandoned_.push_back({pid, pidfd}); });
  }

 private:
  ClientJob() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      startError_ = errnoText(errno);
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      startError_ = e.what();
      closeFd(wakeFd_);
      wakeFd_ = -1;
    }
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }

  [[noreturn]] void run() {
    for (;;) {
      std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
      for (const Spawned& child : abandoned_) fds.push_back({child.pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
      if (fds[0].revents != 0) runQueued();
      reapAbandoned();
    }
  }

  void runQueued() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(queue_);
    }
    for (auto& item : work) item();
  }

  void reapAbandoned() {
    std::erase_if(abandoned_, [this](const Spawned& child) {
      int status = 0;
      if (::waitpid(child.pid, &status, WNOHANG) == 0) return false;  // still running
      forget(child.pid);
      closeFd(child.pidfd);
      return true;
    });
  }

  Result<Spawned> forkChild(LaunchPlan& plan) {
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return fail("cannot start " + plan.program + ": pipe: " + errnoText(errno));
    std::vector<char*> argv = pointersTo(plan.argv);
    std::vector<char*> envp = pointersTo(plan.envp);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) becomeChild(plan, argv.data(), envp.data(), parent, status[1]);
    const int forkError = errno;
    closeFd(status[1]);
    if (pid < 0) {
      closeFd(status[0]);
      return fail("cannot start " + plan.program + ": fork: " + errnoText(forkError));
    }
    ChildFailure failure{};
    ssize_t got = 0;
    do {
      got = ::read(status[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    closeFd(status[0]);
    if (got > 0) {  // the child could not exec and has exited
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
      return fail(failureText(plan, failure));
    }
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
      const int error = errno;
      ::kill(pid, SIGKILL);
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
      return fail("cannot watch " + plan.program + ": pidfd_open: " + errnoText(error));
    }
    {
      std::lock_guard lock(mu_);
      alive_.insert(pid);
    }
    return Spawned{pid, pidfd};
  }

  int wakeFd_ = -1;
  std::string startError_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // mu_
  std::set<pid_t> alive_;                    // mu_
  std::vector<Spawned> abandoned_;           // job thread only
};

// Descriptors the parent opens for the child; closed when the start is over.
struct StdioFds {
  int devNull = -1;
  int output = -1;
  ~StdioFds() {
    if (output != devNull) closeFd(output);
    closeFd(devNull);
  }
};

Result<void> openStdio(const ChildProcessSpec& spec, StdioFds& fds) {
  fds.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fds.devNull < 0) return fail("cannot open /dev/null: " + errnoText(errno));
  if (spec.output == nullptr) {
    fds.output = fds.devNull;
    return ok();
  }
  std::fflush(spec.output);  // what the client wrote comes before the child's output
  fds.output = ::fcntl(::fileno(spec.output), F_DUPFD_CLOEXEC, 3);
  if (fds.output < 0) return fail("cannot pass the output file to the child: " + errnoText(errno));
  return ok();
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex mu;
  std::optional<int> exitCode;  // mu; set once the process is reaped

  Impl(pid_t p, int fd) : pid(p), pidfd(fd) {}

  ~Impl() {
    std::lock_guard lock(mu);
    if (reapLocked()) {
      closeFd(pidfd);
    } else {
      ClientJob::instance().adopt(pid, pidfd);
    }
  }

  // Collects the exit status when the process has ended; true once it has.
  bool reapLocked() {
    if (exitCode) return true;
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0 || (reaped < 0 && errno != ECHILD)) return false;
    // ECHILD: somebody else in this process reaped it; it has ended, how is unknown.
    exitCode = reaped == pid ? exitCodeOf(status) : -1;
    ClientJob::instance().forget(pid);
    return true;
  }

  bool waitReadable(std::chrono::milliseconds limit) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fd{pidfd, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::~ChildProcess() = default;

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(impl_->pid); }

bool ChildProcess::waitForExit(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->exitCode) return true;
  }
  if (!impl_->waitReadable(limit)) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->reapLocked();
}

std::optional<int> ChildProcess::exitCode() {
  std::lock_guard lock(impl_->mu);
  impl_->reapLocked();
  return impl_->exitCode;
}

Result<void> ChildProcess::kill() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reapLocked()) return ok();
  if (signalPidfd(impl_->pidfd, SIGKILL) != 0 && errno != ESRCH) {
    return fail(strf("cannot end process %d: %s", impl_->pid, errnoText(errno).c_str()));
  }
  return ok();
}

Result<void> ChildProcess::sendCtrlBreak() {
  // Under the lock the process is not reaped yet, so its group id cannot belong to anybody else.
  std::lock_guard lock(impl_->mu);
  if (impl_->reapLocked()) return fail(strf("process %d has already ended", impl_->pid));
  if (::kill(-impl_->pid, SIGINT) != 0) {
    return fail(strf("cannot send CTRL_BREAK to process group %d: %s", impl_->pid, errnoText(errno).c_str()));
  }
  return ok();
}

Result<std::unique_ptr<ChildProcess>> startChildProcess(const ChildProcessSpec& spec) {
  if (spec.program.empty()) return fail("cannot start a child process: no program given");
  StdioFds fds;
  if (auto opened = openStdio(spec, fds); !opened) return std::unexpected(opened.error());
  LaunchPlan plan;
  plan.program = spec.program.string();
  plan.argv.push_back(plan.program);
  plan.argv.insert(plan.argv.end(), spec.args.begin(), spec.args.end());
  plan.envp = mergeEnvironment(clientEnvironment(), spec.extraEnv, EnvNames::CaseSensitive);
  plan.workingDir = spec.workingDir.string();
  plan.stdinFd = fds.devNull;
  plan.outputFd = fds.output;
  auto spawned = ClientJob::instance().spawn(plan);
  if (!spawned) return std::unexpected(spawned.error());
  return std::make_unique<ChildProcess>(std::make_unique<ChildProcess::Impl>(spawned->pid, spawned->pidfd));
}

Result<void> assignToClientJob(std::uint32_t pid) {
  if (pid > 0 && ClientJob::instance().owns(static_cast<pid_t>(pid))) return ok();
  return fail(strf("process %u was not started by this client: the simulated host ties only its own children to "
                   "the client's life",
                   pid));
}

}  // namespace tavrix::platform
