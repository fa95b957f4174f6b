#include "standin_core/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace tavrix::standin {

namespace {

constexpr std::size_t kMaxRequestHead = 8192;
constexpr int kRequestTimeoutMs = 1000;

Result<sockaddr_in> parseListen(const std::string& listen) {
  const std::size_t colon = listen.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const std::string host = colon == std::string::npos ? "" : listen.substr(0, colon);
  const int port = colon == std::string::npos ? -1 : std::atoi(listen.c_str() + colon + 1);
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return fail("metrics listen address \"" + listen + "\" is not IPV4:PORT");
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Reads the request head (up to the blank line); empty when the client sent none in time.
std::string readRequestHead(int connection) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    pollfd fd{connection, POLLIN, 0};
    if (::poll(&fd, 1, kRequestTimeoutMs) <= 0) return {};
    char chunk[1024];
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    head.append(chunk, static_cast<std::size_t>(n));
  }
  return head;
}

void sendAll(int connection, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string response(int status, const char* reason, const char* type, std::string_view body) {
  return strf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", status, reason,
              type, body.size()) +
         std::string(body);
}

}  // namespace

Result<std::unique_ptr<MetricsServer>> MetricsServer::bind(const std::string& listen) {
  auto address = parseListen(listen);
  if (!address) return std::unexpected(address.error());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("metrics listener: socket: ") + std::strerror(errno));
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("metrics listener on " + listen + ": " + std::strerror(error));
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    ::close(fd);
    return fail(std::string("metrics listener: eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<MetricsServer>(new MetricsServer(fd, stopFd));
}

MetricsServer::~MetricsServer() {
  stop();
  ::close(listenFd_);
  ::close(stopFd_);
}

void MetricsServer::start(DocumentSource source) {
  source_ = std::move(source);
  thread_ = std::thread([this] { serve(); });
}

void MetricsServer::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
  thread_.join();
}

void MetricsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void MetricsServer::answer(int connection) {
  const std::string head = readRequestHead(connection);
  const std::string requestLine = head.substr(0, head.find("\r\n"));
  const auto words = split(requestLine, ' ');
  if (words.size() != 3) return sendAll(connection, response(400, "Bad Request", "text/plain", "bad request\n"));
  if (words[0] != "GET") return sendAll(connection, response(405, "Method Not Allowed", "text/plain", "GET only\n"));
  if (words[1] != "/debug/vars") return sendAll(connection, response(404, "Not Found", "text/plain", "not found\n"));
  auto document = source_();
  if (!document) {
    return sendAll(connection, response(503, "Service Unavailable", "text/plain", document.error().message + "\n"));
  }
  sendAll(connection, response(200, "OK", "application/json; charset=utf-8", *document));
}

}  // namespace tavrix::standin
