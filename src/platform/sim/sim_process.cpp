// The running process on the simulated host: environment, elevation, ShellExecute, crash reports.
#include <shared_mutex>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>

#include "common/text.h"
#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "common/environment_lock.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

extern char** environ;

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;

// ShellExecute results: above 32 is success; the SE_ERR_* codes below it.
constexpr std::intptr_t kShellExecuteSuccess = 42;
constexpr std::intptr_t kSeErrFileNotFound = 2;
constexpr std::intptr_t kSeErrPathNotFound = 3;
constexpr std::intptr_t kSeErrAccessDenied = 5;

constexpr const char* kElevatedVariable = "TAVRIX_SIM_ELEVATED";

thread_local std::string lastError = sim::detail::kTextSuccess;

bool looksLikeWindowsPath(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

// "C:\..." or "C:/...": a drive and a folder from its root ("C:x" is relative to the drive's folder).
bool isFullWindowsPath(std::string_view path) {
  return looksLikeWindowsPath(path) && path.size() >= 3 && (path[2] == '\\' || path[2] == '/');
}

// Programs and folders may be given the Windows way ("C:\..."); the sim maps them to its drive.
std::string hostPath(std::string_view path) {
  return looksLikeWindowsPath(path) ? fromWindowsPath(path).string() : std::string(path);
}

// The caller's environment plus the marker that makes the child an elevated process.
std::vector<std::string> elevatedEnvironment() {
  std::vector<std::string> env;
  const std::string prefix = std::string(kElevatedVariable) + "=";
  std::shared_lock lock(environmentLock());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!startsWith(*entry, prefix)) env.emplace_back(*entry);
  }
  env.push_back(prefix + "1");
  return env;
}

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> env;
  std::shared_lock lock(environmentLock());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnOutcome {
  std::intptr_t result = kShellExecuteSuccess;
  int processId = 0;
};

SpawnOutcome spawnFailure(std::intptr_t code, std::string text) {
  lastError = std::move(text);
  return {code, 0};
}

// Starts `program` in its own session with no terminal and stdio on /dev/null. The child is not
// waited for here: the caller (or whoever inherits it) reaps it.
// `elevated`: the child is an elevated process (the "runas" verb); otherwise it inherits the
// caller's environment, and so its elevation, as CreateProcess does.
SpawnOutcome spawnDetached(const std::string& program, std::vector<std::string> args, const std::string& directory,
                           bool elevated = true) {
  std::error_code ec;
  if (!directory.empty() && !fs::is_directory(directory, ec)) {
    return spawnFailure(kSeErrPathNotFound, sim::detail::kTextPathNotFound);
  }
  args.insert(args.begin(), program);
  std::vector<std::string> env = elevated ? elevatedEnvironment() : inheritedEnvironment();
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &allSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const bool searchPath = program.find('/') == std::string::npos;
  const int rc = searchPath ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
                            : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);

  if (rc == ENOENT || rc == ENOTDIR) return spawnFailure(kSeErrFileNotFound, sim::detail::kTextFileNotFound);
  if (rc != 0) return spawnFailure(kSeErrAccessDenied, sim::detail::kTextAccessDenied);
  lastError = sim::detail::kTextSuccess;
  return {kShellExecuteSuccess, static_cast<int>(pid)};
}

// A result a test set with sim::setShellOpenResult, if any.
std::optional<std::intptr_t> forcedShellOpenResult() {
  const std::shared_ptr<const Json> held = sim::detail::stateSnapshot();
  const Json& state = *held;
  const Json* host = sim::detail::findMember(state, "host");
  const Json* value = host ? sim::detail::findMember(*host, "shellOpenResult") : nullptr;
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return value->get<std::intptr_t>();
}

const char* shellErrorText(std::intptr_t result) {
  switch (result) {
    case kSeErrFileNotFound:
      return sim::detail::kTextFileNotFound;
    case kSeErrPathNotFound:
      return sim::detail::kTextPathNotFound;
    default:
      return sim::detail::kTextAccessDenied;
  }
}

// A link: a scheme (a letter, then letters, digits, '+', '-' or '.'; two characters at least, so
// that "C:\..." stays a drive) and a colon.
bool looksLikeLink(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// What the shell does with "open" and the other verbs it is not asked to elevate: a link goes to
// the program registered for its scheme and a file or folder to its associated program, which the
// sim does not run; a name that is neither is not found.
SpawnOutcome openWithShell(std::string_view file) {
  if (const auto forced = forcedShellOpenResult()) {
    if (*forced <= 32) return spawnFailure(*forced, shellErrorText(*forced));
    lastError = sim::detail::kTextSuccess;
    return {*forced, 0};
  }
  std::error_code ec;
  if (!looksLikeLink(file) && !fs::exists(hostPath(file), ec)) {
    return spawnFailure(kSeErrFileNotFound, sim::detail::kTextFileNotFound);
  }
  lastError = sim::detail::kTextSuccess;
  return {kShellExecuteSuccess, 0};
}

SpawnOutcome runAsAdministrator(std::string_view file, std::string_view parameters, std::string_view directory) {
  if (!sim::detail::hostFlag("uacAccepts", true)) {
    return spawnFailure(kSeErrAccessDenied, sim::detail::kTextCancelled);
  }
  return spawnDetached(hostPath(file), splitWindowsCommandLine(parameters), hostPath(directory));
}

// --- fatal crash reports ---

std::atomic<int> crashReportFd{-1};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAlternateStackSize = 64 * 1024;
alignas(16) char alternateStack[kAlternateStackSize];

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Only async-signal-safe calls from here on: the process may be in any state.
void onFatalSignal(int signal) {
  const int fd = crashReportFd.load();
  char line[32] = "FATAL: signal ";
  std::size_t length = std::strlen(line);
  char digits[12];
  std::size_t count = 0;
  for (unsigned value = static_cast<unsigned>(signal); count == 0 || value > 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  writeAll(fd, line, length);
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, fd);

  // Die of the same signal, so the exit status and any core dump tell the truth.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
}

}  // namespace

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

Result<fs::path> programPath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot read /proc/self/exe: " + ec.message());
  return path;
}

std::vector<std::string> processArguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> getEnv(std::string_view name) {
  std::shared_lock lock(environmentLock());
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnv(std::string_view name, std::string_view value) {
  std::unique_lock lock(environmentLock());
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

bool isUserAnAdmin() {
  // A process started through "runas" is elevated whatever the host says about the user.
  if (getEnv(kElevatedVariable) == "1") return true;
  if (auto admin = sim::detail::hostOptionalFlag("admin")) return *admin;
  return ::geteuid() == 0;
}

bool setErrorMode(unsigned mode) {
  sim::detail::appendRecord("errorModes", Json{{"pid", currentProcessId()}, {"mode", mode}});
  return true;
}

std::intptr_t shellExecute(Hwnd /*owner*/, std::string_view verb, std::string_view file, std::string_view parameters,
                           std::string_view directory, int showCommand) {
  const SpawnOutcome outcome =
      iequalsAscii(verb, "runas") ? runAsAdministrator(file, parameters, directory) : openWithShell(file);
  sim::detail::appendRecord("shellExecutes", Json{{"verb", verb},
                                                  {"file", file},
                                                  {"parameters", parameters},
                                                  {"directory", directory},
                                                  {"show", showCommand},
                                                  {"result", outcome.result},
                                                  {"pid", outcome.processId}});
  return outcome.result;
}

Result<void> startDetachedHidden(std::string_view program, const std::vector<std::string>& args) {
  // A full path (the Windows way or this system's), else the bare name of a system program.
  const bool fullPath = isFullWindowsPath(program) || fs::path(program).is_absolute();
  if (!fullPath) {
    if (auto file = systemProgramFileName(program); !file) return std::unexpected(file.error());
  }
  // Windows programs such as "explorer.exe" do not exist here: the start is only recorded.
  sim::detail::appendRecord("detachedStarts", Json{{"program", program}, {"args", args}});
  return ok();
}

Result<void> startInNewConsole(std::string_view program, std::string_view commandLine) {
  if (auto file = systemProgramFileName(program); !file) return std::unexpected(file.error());
  // The console program is Windows' own: the start is only recorded.
  sim::detail::appendRecord("consoleStarts", Json{{"program", program}, {"commandLine", commandLine}});
  return ok();
}

Result<std::string> computerHostName() {
  const std::shared_ptr<const Json> held = sim::detail::stateSnapshot();
  const Json& state = *held;
  const Json* host = sim::detail::findMember(state, "host");
  const Json* name = host ? sim::detail::findMember(*host, "computerName") : nullptr;
  if (name == nullptr || name->is_null()) return std::string("TAVRIX-SIM-PC");
  if (!name->is_string()) return fail("cannot read the computer name: " + std::string(sim::detail::kTextInvalidData));
  return name->get<std::string>();
}

Result<void> startProgramHidden(const fs::path& program, const std::vector<std::string>& args, const fs::path& directory) {
  // A real process: the program's own helper instances must really run on the simulated host.
  const SpawnOutcome outcome = spawnDetached(hostPath(program.string()), args, hostPath(directory.string()), false);
  if (outcome.result <= 32) return fail("cannot start " + program.string() + ": " + lastError);
  sim::detail::appendRecord("hiddenStarts", Json{{"program", program.string()}, {"args", args}});
  return ok();
}

Result<void> keepCurrentFolderOutOfSearches() {
  std::error_code ec;
  sim::detail::appendRecord("searchHardening",
                            Json{{"pid", currentProcessId()}, {"cwd", fs::current_path(ec).string()}});
  return ok();
}

Result<void> setSoftMemoryLimit(std::uint64_t bytes) {
  // Linux has no soft working-set limit; the host records what the process asked for.
  sim::detail::appendRecord("memoryLimits", Json{{"pid", currentProcessId()}, {"softBytes", bytes}});
  return ok();
}

std::string lastErrorText() { return lastError; }

void exitProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

std::string currentStackTrace() {
  std::array<void*, 64> frames{};
  const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = ::backtrace_symbols(frames.data(), depth);
  if (symbols == nullptr) return "(no stack trace: backtrace_symbols failed)\n";
  std::string trace;
  for (int i = 1; i < depth; ++i) {  // frame 0 is this function
    trace += symbols[i];
    trace.push_back('\n');
  }
  std::free(symbols);
  return trace;
}

void installFatalCrashReporter(int fd) {
  crashReportFd.store(fd);
  // backtrace() loads its unwinder on first use; do that now rather than inside a signal handler.
  void* warmUp[1];
  ::backtrace(warmUp, 1);

  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof(alternateStack);
  ::sigaltstack(&stack, nullptr);  // lets a stack overflow still be reported

  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace tavrix::platform

namespace tavrix::platform {

namespace {

int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  // Only async-signal-safe work here: hand the number to the waiting task.
  [[maybe_unused]] ssize_t written = ::write(terminationPipe[1], &number, 1);
}

}  // namespace

void installTerminationNotifications() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(terminationPipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  });
}

std::string waitForTerminationNotification() {
  unsigned char number = 0;
  while (::read(terminationPipe[0], &number, 1) < 0 && errno == EINTR) {
  }
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "termination";
    case SIGHUP:
      return "close";
    default:
      return "unknown";
  }
}

}  // namespace tavrix::platform

namespace tavrix::sim::detail {

void setLastErrorText(std::string text) { platform::lastError = std::move(text); }

}  // namespace tavrix::sim::detail
