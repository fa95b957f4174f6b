// Starting and ending the browser of a simulated web view.
#include "platform/sim/sim_webview_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.h"

extern char** environ;

namespace tavrix::sim::webview {

namespace {

// The browser talks to nobody but the bridge: no background services, updates, sync or QUIC.
constexpr const char* kQuietFlags[] = {
    "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-quic", "--no-default-browser-check",
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execBrowser(char* const* argv, int logFd, int errorPipe, pid_t parent) {
  ::setpgid(0, 0);
  // The browser must not outlive the view's thread (and with it the process) when that ends
  // without destroying the view.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd >= 0) ::dup2(nullFd, STDIN_FILENO);
  if (logFd >= 0) {
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
  }
  ::execve(argv[0], argv, environ);
  const int error = errno;
  while (::write(errorPipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Waits for the exec in the child: 0 when the program runs, otherwise the exec's errno.
int execOutcome(int errorPipe) {
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(errorPipe, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

// True once the process has ended; it is left unreaped so its id stays reserved.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

}  // namespace

BrowserChoice chooseBrowser(const std::optional<std::string>& setting, bool hasDisplay) {
  const std::string value = toLowerAscii(trim(setting.value_or("")));
  if (value == "none") return {BrowserMode::None, strf("%s is none", kBrowserVariable)};
  if (value == "headless") return {BrowserMode::Headless, strf("%s is headless", kBrowserVariable)};
  if (!value.empty()) {
    return {hasDisplay ? BrowserMode::Window : BrowserMode::None,
            strf("%s has the unknown value \"%s\" (use none or headless)", kBrowserVariable, value.c_str())};
  }
  if (hasDisplay) return {BrowserMode::Window, "a display is there"};
  return {BrowserMode::None, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"};
}

std::vector<std::string> browserCommandLine(const BrowserLaunch& launch) {
  std::vector<std::string> args{launch.program};
  args.insert(args.end(), std::begin(kQuietFlags), std::end(kQuietFlags));
  if (launch.runningAsRoot) args.emplace_back("--no-sandbox");
  args.push_back("--user-data-dir=" + launch.userDataFolder.string());
  if (launch.width > 0 && launch.height > 0) args.push_back(strf("--window-size=%d,%d", launch.width, launch.height));
  args.insert(args.end(), launch.extraArguments.begin(), launch.extraArguments.end());
  if (launch.headless) {
    // A headless browser has no app window: it opens the address as its one page.
    args.emplace_back("--headless");
    args.push_back(launch.url);
  } else {
    args.push_back("--app=" + launch.url);
  }
  return args;
}

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const BrowserLaunch& launch,
                                                              const std::filesystem::path& logFile) {
  std::vector<std::string> args = browserCommandLine(launch);
  std::vector<char*> argv = pointers(args);

  const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    if (logFd >= 0) ::close(logFd);
    return fail(strf("cannot start %s: pipe: %s", launch.program.c_str(), std::strerror(errno)));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execBrowser(argv.data(), logFd, errorPipe[1], parent);
  const int forkError = errno;
  ::close(errorPipe[1]);
  if (logFd >= 0) ::close(logFd);
  if (pid < 0) {
    ::close(errorPipe[0]);
    return fail(strf("cannot start %s: fork: %s", launch.program.c_str(), std::strerror(forkError)));
  }
  const int execError = execOutcome(errorPipe[0]);
  ::close(errorPipe[0]);
  if (execError != 0) {
    ::waitpid(pid, nullptr, 0);
    return fail(strf("cannot start %s: %s (is the chromium package installed?)", launch.program.c_str(),
                     std::strerror(execError)));
  }
  return std::unique_ptr<BrowserProcess>(new BrowserProcess(pid));
}

BrowserProcess::~BrowserProcess() { stop(); }

void BrowserProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!hasEnded(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The browser's helpers share its process group; the group id is still reserved by the
  // unreaped leader, so this reaches no one else.
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tavrix::sim::webview
