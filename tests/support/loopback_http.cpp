#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/text.h"

namespace tavrix::testing {

namespace {

// How long a request's head may pause between two pieces before the server stops reading it.
constexpr int kHeadPatienceMs = 2000;
constexpr std::size_t kMaxHeadBytes = 16384;
// How many connections a stalled listener's queue of finished handshakes takes before it is full.
constexpr int kStalledQueueFillers = 3;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool connectTo(int fd, int port) {
  const sockaddr_in address = loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

std::string readHead(int connection) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHeadBytes) {
    pollfd fd{connection, POLLIN, 0};
    if (::poll(&fd, 1, kHeadPatienceMs) <= 0) break;
    char chunk[2048];
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  return head;
}

std::string requestLineOf(const std::string& head) { return head.substr(0, head.find("\r\n")); }

std::string replyBytes(const CannedResponse& response) {
  if (response.raw) return *response.raw;
  return strf("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
              response.status, reasonOf(response.status), response.body.size()) +
         response.body;
}

void sendAll(int connection, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LoopbackListener::LoopbackListener(int port, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(port);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string error = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(strf("test listener cannot listen on 127.0.0.1:%d: %s", port, error.c_str()));
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

CannedResponse rawResponse(std::string bytes) {
  CannedResponse response;
  response.raw = std::move(bytes);
  return response;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : LoopbackHttpServer(0, std::move(handler)) {}

LoopbackHttpServer::LoopbackHttpServer(int port, Handler handler)
    : listener_(port), stopFd_(::eventfd(0, EFD_CLOEXEC)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
}

std::vector<std::string> LoopbackHttpServer::requestHeads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

std::vector<std::string> LoopbackHttpServer::requestLines() const {
  std::vector<std::string> lines;
  for (const std::string& head : requestHeads()) lines.push_back(requestLineOf(head));
  return lines;
}

bool LoopbackHttpServer::waitStop(std::chrono::milliseconds delay) const {
  pollfd fd{stopFd_, POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(delay.count())) > 0;
}

void LoopbackHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void LoopbackHttpServer::answer(int connection) {
  const std::string head = readHead(connection);
  {
    std::lock_guard lock(mu_);
    heads_.push_back(head);
  }
  const CannedResponse response = handler_(head);
  if (response.delay.count() > 0 && waitStop(response.delay)) return;
  sendAll(connection, replyBytes(response));
}

StalledListener::StalledListener() : listener_(0, 0) {
  for (int i = 0; i < kStalledQueueFillers; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connectTo(fd, listener_.port());  // in progress, or queued: either fills the queue
    fillers_.push_back(fd);
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!connectTo(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool acceptsConnections(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool waitUntilListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!acceptsConnections(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int freeLoopbackPort() { return LoopbackListener().port(); }

}  // namespace tavrix::testing
