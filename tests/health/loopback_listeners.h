#pragma once
// TCP peers on 127.0.0.1 for the probing tests: a listener that accepts (and counts) connections,
// a port that refuses them, and a black hole whose connections are never answered.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tavrix::testing {

// The address of the direct servers in these tests: a loopback address of its own, since a direct
// server at the front's address (127.0.0.1 in the local build) is probed at its node instead.
inline constexpr const char* kDirectServerIp = "127.0.0.2";

// A TCP socket on a loopback address at `port` (0: any free port), listening with `backlog`.
inline int listenOnLoopback(int port, int backlog, const char* ip = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("cannot listen on ") + ip + ":" + std::to_string(port));
  }
  return fd;
}

inline int boundPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A loopback port nothing listens on: connections to it are refused at once.
inline int refusingLoopbackPort() {
  const int fd = listenOnLoopback(0, 1);
  const int port = boundPortOf(fd);
  ::close(fd);
  return port;
}

// Accepts every connection on a loopback address and closes it; `onAccept` runs after each accept.
class AcceptingListener {
 public:
  explicit AcceptingListener(const char* ip = "127.0.0.1", int port = 0, std::function<void()> onAccept = {})
      : fd_(listenOnLoopback(port, 128, ip)), port_(boundPortOf(fd_)), onAccept_(std::move(onAccept)) {
    thread_ = std::thread([this] { acceptUntilStopped(); });
  }
  AcceptingListener(const AcceptingListener&) = delete;
  AcceptingListener& operator=(const AcceptingListener&) = delete;
  ~AcceptingListener() {
    stopped_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // A client's connect completes in the kernel before this listener's thread takes it: waits
  // (10 s at most) until at least `count` connections were taken, then says how many there were.
  int acceptedOnceAtLeast(int count) const {
    for (int i = 0; i < 2000 && accepted_.load() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return accepted_.load();
  }

 private:
  void acceptUntilStopped() {
    while (!stopped_) {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ::close(peer);
      ++accepted_;
      if (onAccept_) onAccept_();
    }
  }

  int fd_;
  int port_;
  std::function<void()> onAccept_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listening socket whose accept queue (backlog 0: one connection) is already full and never
// served: the kernel drops every further handshake, so a connect waits until its caller gives up.
class BlackHoleListener {
 public:
  BlackHoleListener() : fd_(listenOnLoopback(0, 0)), port_(boundPortOf(fd_)) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot fill the black hole's queue");
    }
  }
  BlackHoleListener(const BlackHoleListener&) = delete;
  BlackHoleListener& operator=(const BlackHoleListener&) = delete;
  ~BlackHoleListener() {
    ::close(filler_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  int filler_ = -1;
};

}  // namespace tavrix::testing
