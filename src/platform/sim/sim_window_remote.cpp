// Messages between processes of the simulated host. The list of a process's windows is a JSON
// file in the state folder; each process listens on an abstract local socket named after its id.
// A request is one JSON line; a sent message is answered with one JSON line once the owner
// thread's window procedure returned (the listener hands it over with an ordinary in-process
// sendMessage, so a frozen owner thread leaves the sender waiting until its time-out, as on
// Windows).
#include "platform/sim/sim_window_remote.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::sim::detail {

namespace fs = std::filesystem;
using platform::Hwnd;
using platform::LParam;
using platform::LResult;

namespace {

constexpr int kRemoteShift = 32;
constexpr std::size_t kMaxRequest = 1 << 20;

fs::path listFolder() { return sim::root() / "windows"; }
fs::path listFile(std::uint32_t pid) { return listFolder() / (std::to_string(pid) + ".json"); }

sockaddr_un socketAddress(std::uint32_t pid, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = strf("tavrix-sim-windows-%u", pid);
  // An abstract name (leading NUL): nothing on disk, gone with the process.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

bool processAlive(std::uint32_t pid) { return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line; nullopt when the peer closed or the deadline passed.
std::optional<std::string> readLine(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxRequest) {
    int waitMs = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      waitMs = static_cast<int>(left.count());
    }
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, waitMs) <= 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// Runs one request on this process's side and returns the answer line.
std::string answer(const Json& request) {
  const auto hwnd = request.value("hwnd", Hwnd{0});
  const auto message = request.value("message", std::uint32_t{0});
  const auto wParam = request.value("wParam", platform::WParam{0});
  LParam lParam = request.value("lParam", LParam{0});
  std::string data;
  platform::CopyData record;
  if (request.contains("copyData")) {
    data = base64Decode(request["copyData"].value("data", std::string())).value_or(std::string());
    record.tag = request["copyData"].value("tag", std::uintptr_t{0});
    record.size = static_cast<std::uint32_t>(data.size());
    record.data = data.empty() ? nullptr : data.data();
    lParam = reinterpret_cast<LParam>(&record);
  }
  if (request.contains("show")) return Json{{"result", platform::showWindow(hwnd, request["show"].get<int>())}}.dump();
  if (request.value("post", false)) return Json{{"posted", platform::postMessage(hwnd, message, wParam, lParam)}}.dump();
  return Json{{"result", platform::sendMessage(hwnd, message, wParam, lParam)}}.dump();
}

void serve(int listener) {
  for (;;) {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (auto line = readLine(peer, std::nullopt)) {
      try {
        writeAll(peer, answer(Json::parse(*line)) + "\n");
      } catch (const std::exception& e) {
        logf("sim: a message from another process failed: %s", e.what());
      }
    }
    ::close(peer);
  }
}

void startListenerOnce() {
  static std::once_flag started;
  std::call_once(started, [] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = socketAddress(platform::currentProcessId(), length);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
      logf("sim: windows of this process cannot be reached from others: %s", std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    std::thread(serve, fd).detach();
  });
}

std::optional<std::string> exchange(std::uint32_t pid, const Json& request, std::optional<std::uint32_t> timeoutMs) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  socklen_t length = 0;
  const sockaddr_un address = socketAddress(pid, length);
  std::optional<std::string> reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && writeAll(fd, request.dump() + "\n")) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMs) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeoutMs);
    reply = readLine(fd, deadline);
  }
  ::close(fd);
  return reply;
}

Json requestFor(Hwnd hwnd, std::uint32_t message, platform::WParam wParam, LParam lParam) {
  Json request{{"hwnd", hwnd & 0xFFFFFFFFu}, {"message", message}, {"wParam", wParam}, {"lParam", lParam}};
  if (message == platform::kWmCopydata && lParam != 0) {
    const auto* record = reinterpret_cast<const platform::CopyData*>(lParam);
    const std::string_view bytes(static_cast<const char*>(record->data), record->data ? record->size : 0);
    request["copyData"] = Json{{"tag", record->tag}, {"data", base64Encode(bytes)}};
    request["lParam"] = 0;
  }
  return request;
}

std::optional<Json> listOf(std::uint32_t pid) {
  auto text = platform::readFile(listFile(pid));
  if (!text) return std::nullopt;
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool isRemoteHandle(Hwnd hwnd) { return (hwnd >> kRemoteShift) != 0; }
std::uint32_t remoteProcessId(Hwnd hwnd) { return static_cast<std::uint32_t>(hwnd >> kRemoteShift); }

void publishWindows(const std::vector<PublishedWindow>& windows) {
  const std::uint32_t pid = platform::currentProcessId();
  Json list = Json::array();
  for (const auto& w : windows) list.push_back(Json{{"hwnd", w.hwnd}, {"class", w.className}, {"title", w.title}, {"visible", w.visible}});
  std::error_code ec;
  fs::create_directories(listFolder(), ec);
  if (!platform::writeFile(listFile(pid), list.dump())) return;
  if (!windows.empty()) startListenerOnce();
}

std::vector<PublishedWindow> remoteWindows() {
  std::vector<PublishedWindow> windows;
  std::error_code ec;
  const std::uint32_t self = platform::currentProcessId();
  for (const auto& entry : fs::directory_iterator(listFolder(), ec)) {
    const auto pid = static_cast<std::uint32_t>(std::strtoul(entry.path().stem().string().c_str(), nullptr, 10));
    if (pid == self || !processAlive(pid)) continue;
    const auto list = listOf(pid);
    if (!list || !list->is_array()) continue;
    for (const auto& w : *list) {
      windows.push_back({(static_cast<Hwnd>(pid) << kRemoteShift) | w.value("hwnd", Hwnd{0}),
                         w.value("class", std::string()), w.value("title", std::string()), w.value("visible", false)});
    }
  }
  return windows;
}

Hwnd findRemoteWindow(std::string_view className, std::string_view title) {
  for (const auto& w : remoteWindows()) {
    if (!className.empty() && w.className != className) continue;
    if (!title.empty() && w.title != title) continue;
    return w.hwnd;
  }
  return 0;
}

std::optional<PublishedWindow> remoteWindow(Hwnd hwnd) {
  const std::uint32_t pid = remoteProcessId(hwnd);
  if (!processAlive(pid)) return std::nullopt;
  const auto list = listOf(pid);
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& w : *list) {
    if (w.value("hwnd", Hwnd{0}) != (hwnd & 0xFFFFFFFFu)) continue;
    return PublishedWindow{hwnd, w.value("class", std::string()), w.value("title", std::string()), w.value("visible", false)};
  }
  return std::nullopt;
}

bool remoteWindowExists(Hwnd hwnd) { return remoteWindow(hwnd).has_value(); }

bool showRemote(Hwnd hwnd, int command) {
  if (!remoteWindowExists(hwnd)) return false;
  Json request = requestFor(hwnd, platform::kWmNull, 0, 0);
  request["show"] = command;
  // ShowWindow on another process's window waits for its thread, as on Windows.
  const auto reply = exchange(remoteProcessId(hwnd), request, 5000);
  if (!reply) return false;
  try {
    return Json::parse(*reply).value("result", false);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<LResult> sendRemote(Hwnd hwnd, std::uint32_t message, platform::WParam wParam, LParam lParam,
                                  std::optional<std::uint32_t> timeoutMs) {
  if (!remoteWindowExists(hwnd)) return std::nullopt;
  const auto reply = exchange(remoteProcessId(hwnd), requestFor(hwnd, message, wParam, lParam), timeoutMs);
  if (!reply) return std::nullopt;
  try {
    return Json::parse(*reply).value("result", LResult{0});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool postRemote(Hwnd hwnd, std::uint32_t message, platform::WParam wParam, LParam lParam) {
  if (!remoteWindowExists(hwnd)) return false;
  Json request = requestFor(hwnd, message, wParam, lParam);
  request["post"] = true;
  // The owner's listener answers as soon as the message is queued.
  return exchange(remoteProcessId(hwnd), request, 2000).has_value();
}

bool remoteProcessStopped(std::uint32_t pid) {
  const auto stat = platform::readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() &&
         ((*stat)[close + 2] == 'T' || (*stat)[close + 2] == 't');
}

}  // namespace tavrix::sim::detail
