// The stand-in proxy core for Linux: a program named "xray.exe" that takes the real core's command
// line ("run -c FILE", "version") and carries the traffic with Debian's v2ray 4.34.
// "run -test -c FILE" only checks the document: it is adapted as for a run and given to v2ray's
// own test mode; the exit code is 0 when v2ray accepts it.
//
//   - reads the client's core document, adapts it to what v2ray 4.34 accepts (adapt.h) and writes
//     the result next to it, removing it again once v2ray has announced its start;
//   - runs v2ray ($TAVRIX_V2RAY, else /usr/bin/v2ray) as a child in this program's process group,
//     so the client's CTRL_BREAK (SIGINT to the group) reaches both; v2ray dies with this program;
//     its output is passed on to this program's output (the client's session log);
//   - serves the metrics document on the document's metrics address with v2ray's real counters;
//   - on SIGINT or SIGTERM stops v2ray and exits 0; when v2ray ends by itself, exits with its code.
// The environment passes through (SSL_CERT_FILE lets Go trust a test authority); the geodata
// folder XRAY_LOCATION_ASSET is handed on under v2ray's name for it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/sim/sim_network_host.h"
#include "standin_core/adapt.h"
#include "standin_core/metrics_server.h"
#include "standin_core/stats_client.h"

extern char** environ;

namespace {

using namespace tavrix;
using namespace tavrix::standin;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kExitStartFailed = 23;  // the real core's code for "failed to start"
constexpr const char* kDefaultV2ray = "/usr/bin/v2ray";
constexpr milliseconds kStatsLimit{150};
constexpr milliseconds kStartAnnounceLimit{10000};
constexpr milliseconds kV2rayStopLimit{3000};

void say(const std::string& line) { std::cerr << "xray stand-in: " << line << '\n' << std::flush; }

int usage() {
  std::cerr << "usage: xray run [-test] -c FILE\n       xray version\n";
  return 2;
}

// --- small socket helpers ---

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback port nobody listens on right now (for v2ray's statistics API).
Result<int> freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int error = errno;
  ::close(fd);
  if (!bound) return fail(std::string("cannot find a free loopback port: ") + std::strerror(error));
  return ntohs(address.sin_port);
}

// Whether one of this host's interfaces carries the address.
bool isLocalAddress(const std::string& text) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, text.c_str(), &wanted) != 1) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
  }
  ::freeifaddrs(list);
  return found;
}

// --- v2ray ---

struct V2ray {
  pid_t pid = -1;
  int pidfd = -1;
  int output = -1;  // read end of its standard output and standard error
};

// glibc 2.36 declares pidfd_open without C linkage; the system call is used directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<std::string> v2rayEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!startsWith(*entry, "V2RAY_LOCATION_ASSET=")) env.emplace_back(*entry);
  }
  if (const char* assets = std::getenv("XRAY_LOCATION_ASSET")) env.push_back(std::string("V2RAY_LOCATION_ASSET=") + assets);
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void becomeV2ray(const std::string& program, char* const* argv, char* const* envp, pid_t parent,
                              int output) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::signal(SIGINT, SIG_DFL);  // an ignored SIGINT or SIGTERM would survive exec
  ::signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  ::execve(program.c_str(), argv, envp);
  const std::string text = "xray stand-in: cannot run " + program + ": " + std::strerror(errno) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(127);
}

// Starts v2ray in this program's process group (the client's CTRL_BREAK reaches it too); it gets
// SIGKILL when this program dies. Its output comes back through a pipe.
Result<V2ray> startV2ray(const std::string& program, const fs::path& config,
                         const std::vector<std::string>& extraArgs = {}) {
  std::vector<std::string> args{program};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.insert(args.end(), {"-config", config.string()});
  std::vector<std::string> env = v2rayEnvironment();
  std::vector<char*> argv = pointersTo(args);
  std::vector<char*> envp = pointersTo(env);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeV2ray(program, argv.data(), envp.data(), parent, output[1]);
  const int forkError = errno;
  ::close(output[1]);
  if (pid < 0) {
    ::close(output[0]);
    return fail(std::string("fork: ") + std::strerror(forkError));
  }
  const int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(output[0]);
    return fail(std::string("pidfd_open: ") + std::strerror(error));
  }
  return V2ray{pid, pidfd, output[0]};
}

// Passes v2ray's output on to ours; false once the pipe is closed.
bool forwardOutput(const V2ray& v2ray, std::string& pending) {
  char chunk[4096];
  const ssize_t n = ::read(v2ray.output, chunk, sizeof chunk);
  if (n <= 0) return n < 0 && errno == EINTR;
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, chunk, static_cast<std::size_t>(n));
  pending.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// v2ray prints "V2Ray 4.34.0 started" once every part of it runs, its API included.
bool announcedStart(std::string& output) {
  bool started = false;
  for (std::size_t newline = output.find('\n'); newline != std::string::npos; newline = output.find('\n')) {
    const std::string line = output.substr(0, newline);
    output.erase(0, newline + 1);
    started = started || (containsAscii(line, "V2Ray ") && endsWith(trim(line), " started"));
  }
  return started;
}

int reapV2ray(const V2ray& v2ray) {
  int status = 0;
  while (::waitpid(v2ray.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

bool waitReadable(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

void stopV2ray(const V2ray& v2ray) {
  ::kill(v2ray.pid, SIGTERM);
  if (!waitReadable(v2ray.pidfd, kV2rayStopLimit)) ::kill(v2ray.pid, SIGKILL);
}

// --- the run ---

struct RunState {
  fs::path adaptedPath;
  int apiPort = 0;
  std::string apiTag;
  std::unique_ptr<MetricsServer> metrics;
  std::atomic<bool> ready{false};  // v2ray runs completely; its counters can be asked for
  bool tunInbound = false;         // the document asks for a TUN inbound
};

// The TUN adapter the real core creates for a "tun" inbound, as the simulated host sees it. v2ray
// has no TUN inbound: the adapter exists in the host's model only (the HTTP and SOCKS inbounds
// carry the traffic), from the core's start until its end.
constexpr const char* kTunAdapterName = "tavrix_tun";
constexpr int kLowestTunAdapterIndex = 30;

bool hasTunInbound(const Json& document) {
  const Json* inbounds = document.is_object() && document.contains("inbounds") ? &document["inbounds"] : nullptr;
  if (inbounds == nullptr || !inbounds->is_array()) return false;
  return std::any_of(inbounds->begin(), inbounds->end(),
                     [](const Json& inbound) { return inbound.is_object() && inbound.value("protocol", "") == "tun"; });
}

// Adds the adapter under an index no other adapter has; returns that index.
int bringUpTunAdapter() {
  int index = kLowestTunAdapterIndex;
  for (const auto& adapter : sim::adapters()) {
    if (adapter.name == kTunAdapterName) sim::removeAdapter(adapter.index);  // another core's
    else index = std::max(index, adapter.index + 1);
  }
  sim::SimAdapter tun;
  tun.index = index;
  tun.name = kTunAdapterName;
  tun.description = "Wintun Userspace Tunnel";
  tun.addresses = {"10.255.199.1/30"};
  tun.mac = "00-00-00-00-00-00";
  tun.ownerPid = static_cast<int>(::getpid());  // a killed core's adapter goes with it
  sim::addAdapter(tun);
  say(strf("TUN adapter %s is up (interface %d, 10.255.199.1/30)", kTunAdapterName, index));
  return index;
}

const char* v2rayProgram() {
  const char* override = std::getenv("TAVRIX_V2RAY");
  return override != nullptr && *override != '\0' ? override : kDefaultV2ray;
}

// Where v2ray looks for its geodata: the asset folder handed on to it, else its own folder.
fs::path v2rayAssetDir() {
  if (const char* assets = std::getenv("XRAY_LOCATION_ASSET"); assets != nullptr && *assets != '\0') return assets;
  return fs::path(v2rayProgram()).parent_path();
}


// Adapts the document for v2ray and writes it next to the original. A test run binds no metrics
// listener.
Result<void> prepare(const fs::path& configPath, RunState& state, bool testOnly = false) {
  auto text = platform::readFile(configPath);
  if (!text) return fail("cannot read the configuration: " + text.error().message);
  auto apiPort = freeLoopbackPort();
  if (!apiPort) return std::unexpected(apiPort.error());
  AdaptOptions options;
  options.apiPort = *apiPort;
  options.isLocalAddress = isLocalAddress;
  auto adapted = adaptDocumentText(*text, options, v2rayAssetDir());
  if (!adapted) return std::unexpected(adapted.error());

  state.apiPort = *apiPort;
  state.apiTag = options.apiTag;
  state.tunInbound = hasTunInbound(parseJson(*text).value_or(Json()));
  if (adapted->metricsListen && !testOnly) {
    auto server = MetricsServer::bind(*adapted->metricsListen);
    if (!server) return std::unexpected(server.error());
    state.metrics = std::move(*server);
  }
  state.adaptedPath = configPath.parent_path() / (configPath.stem().string() + ".v2ray.json");
  if (auto written = platform::writeFilePrivate(state.adaptedPath, toIndentedJson(adapted->document)); !written) {
    return fail("cannot write the adapted configuration: " + written.error().message);
  }
  return ok();
}

Result<std::string> currentMetrics(const RunState& state) {
  if (!state.ready) return fail("the core is still starting");
  auto counters = queryV2rayStats(state.apiPort, kStatsLimit);
  if (!counters) return std::unexpected(counters.error());
  return toPageJson(metricsDocument(*counters, state.apiTag));
}

// SIGINT and SIGTERM arrive through a descriptor instead of a handler. Whoever started this
// program may have left them ignored, which would discard them before the descriptor sees them.
int signalDescriptor() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  return ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

void removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// v2ray has read its document: the copy on disk goes, and the counters may be asked for.
void markReady(RunState& state) {
  if (state.ready) return;
  removeFile(state.adaptedPath);
  state.ready = true;
}

int msUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Forwards v2ray's output and watches for its start, its end and the stop signals. Returns the
// program's exit code: 0 after a stop signal, v2ray's own code when it ended by itself.
int supervise(const V2ray& v2ray, int signals, RunState& state) {
  const auto startDeadline = std::chrono::steady_clock::now() + kStartAnnounceLimit;
  std::string pending;
  bool outputOpen = true;
  for (;;) {
    pollfd fds[3] = {{signals, POLLIN, 0}, {v2ray.pidfd, POLLIN, 0}, {outputOpen ? v2ray.output : -1, POLLIN, 0}};
    if (::poll(fds, 3, state.ready ? -1 : msUntil(startDeadline)) < 0 && errno != EINTR) return 1;
    if (fds[2].revents != 0) {
      outputOpen = forwardOutput(v2ray, pending);
      if (announcedStart(pending)) markReady(state);
      continue;  // drain the output before looking at the end of the process
    }
    if (fds[0].revents != 0) {
      stopV2ray(v2ray);
      while (outputOpen) outputOpen = forwardOutput(v2ray, pending);
      reapV2ray(v2ray);
      return 0;
    }
    if (fds[1].revents != 0) {
      const int code = reapV2ray(v2ray);
      say(strf("v2ray ended with code %d", code));
      return code;
    }
    // v2ray stays silent about its start when its log level hides warnings: assume it by now.
    if (!state.ready && msUntil(startDeadline) == 0) markReady(state);
  }
}

int run(const fs::path& configPath) {
  const int signals = signalDescriptor();  // before any thread starts, so every thread blocks them
  if (signals < 0) {
    say(std::string("signalfd: ") + std::strerror(errno));
    return kExitStartFailed;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  RunState state;
  if (auto prepared = prepare(configPath, state); !prepared) {
    say("failed to start: " + prepared.error().message);
    return kExitStartFailed;
  }
  auto v2ray = startV2ray(v2rayProgram(), state.adaptedPath);
  if (!v2ray) {
    removeFile(state.adaptedPath);
    say("failed to start v2ray: " + v2ray.error().message);
    return kExitStartFailed;
  }
  if (state.metrics) state.metrics->start([&state] { return currentMetrics(state); });
  const std::optional<int> tunIndex = state.tunInbound ? std::optional<int>(bringUpTunAdapter()) : std::nullopt;
  const int code = supervise(*v2ray, signals, state);
  if (tunIndex) sim::removeAdapter(*tunIndex);
  if (state.metrics) state.metrics->stop();
  ::close(v2ray->output);
  ::close(v2ray->pidfd);
  removeFile(state.adaptedPath);
  curl_global_cleanup();
  return code;
}

// Checks the document with v2ray's test mode; v2ray's verdict goes to this program's output.
int testDocument(const fs::path& configPath) {
  RunState state;
  if (auto prepared = prepare(configPath, state, true); !prepared) {
    say("configuration rejected: " + prepared.error().message);
    return kExitStartFailed;
  }
  auto v2ray = startV2ray(v2rayProgram(), state.adaptedPath, {"-test"});
  if (!v2ray) {
    removeFile(state.adaptedPath);
    say("failed to start v2ray: " + v2ray.error().message);
    return kExitStartFailed;
  }
  std::string pending;
  while (forwardOutput(*v2ray, pending)) pending.clear();
  const int code = reapV2ray(*v2ray);
  ::close(v2ray->output);
  ::close(v2ray->pidfd);
  removeFile(state.adaptedPath);
  if (code != 0) {
    say(strf("configuration rejected (v2ray test mode ended with code %d)", code));
    return kExitStartFailed;
  }
  return 0;  // v2ray has said "Configuration OK."
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "version") {
    std::cout << "Xray stand-in (Tavrix test core), carrying traffic with V2Ray 4.34\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "run" && args[1] == "-c") return run(args[2]);
  if (args.size() == 4 && args[0] == "run" && args[1] == "-test" && args[2] == "-c") return testDocument(args[3]);
  if (args.size() == 4 && args[0] == "run" && args[1] == "-c" && args[3] == "-test") return testDocument(args[2]);
  return usage();
}
