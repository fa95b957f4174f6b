// Sockets on the simulated host: plain POSIX descriptors. Binding a socket to an interface of the
// simulated network is judged against the model and recorded; the connection itself then runs
// over the Linux host's own network (the model's addresses do not exist there).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/text.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_host.h"
#include "platform/sim/sim_network_model.h"
#include "platform/socket.h"

namespace tavrix::sim {

std::vector<SocketBinding> socketBindings() {
  std::vector<SocketBinding> out;
  for (const Json& item : detail::recordItems("socketBindings")) {
    out.push_back(SocketBinding{item.value("family", 0), item.value("interfaceIndex", 0),
                                item.value("localAddress", std::string())});
  }
  return out;
}

}  // namespace tavrix::sim

namespace tavrix::platform {

namespace {

int descriptor(SocketHandle socket) { return static_cast<int>(socket); }

// WSAEADDRNOTAVAIL's text: bind() to an address none of the host's adapters has.
constexpr const char* kTextAddressNotAvailable = "The requested address is not valid in its context.";

bool hostHasAddress(std::string_view address) {
  sim::detail::NetworkModel model;
  sim::withState([&](Json& state) { model = sim::detail::networkOf(state); });
  return std::any_of(model.adapters.begin(), model.adapters.end(), [&](const sim::SimAdapter& adapter) {
    return std::any_of(adapter.addresses.begin(), adapter.addresses.end(), [&](const std::string& entry) {
      return std::string_view(entry).substr(0, entry.find('/')) == address;
    });
  });
}

// An address literal and port as a socket address; false when the text is no IP literal.
bool socketAddress(std::string_view ip, int port, sockaddr_storage& out, socklen_t& length) {
  const std::string text(ip);
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// The address and port of a socket address; an empty address for a family other than IPv4 or IPv6.
DatagramEndpoint endpointOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return DatagramEndpoint{text, ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return DatagramEndpoint{text, ntohs(v6.sin6_port)};
  }
  return {};
}

std::string endpointText(const DatagramEndpoint& endpoint) {
  return endpoint.ip.find(':') == std::string::npos ? strf("%s:%d", endpoint.ip.c_str(), endpoint.port)
                                                    : strf("[%s]:%d", endpoint.ip.c_str(), endpoint.port);
}

// A new UDP socket of the endpoint's family with its socket address; an error when the endpoint
// is no IP literal or the system refuses.
struct DatagramSetup {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
};
Result<DatagramSetup> newDatagramSocket(const DatagramEndpoint& endpoint, const char* action) {
  DatagramSetup setup;
  if (!socketAddress(endpoint.ip, endpoint.port, setup.address, setup.length)) {
    return fail(strf("%s udp %s failed: not an IP address", action, endpointText(endpoint).c_str()));
  }
  setup.fd = ::socket(setup.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (setup.fd < 0) {
    return fail(strf("%s udp %s failed: %s", action, endpointText(endpoint).c_str(), std::strerror(errno)));
  }
  return setup;
}

// Opens a UDP socket for `endpoint` and binds (`bindIt`) or connects it there.
Result<SocketHandle> openDatagramSocket(const DatagramEndpoint& endpoint, bool bindIt) {
  const char* action = bindIt ? "listen" : "dial";
  auto setup = newDatagramSocket(endpoint, action);
  if (!setup) return std::unexpected(setup.error());
  const auto* address = reinterpret_cast<const sockaddr*>(&setup->address);
  const int status = bindIt ? ::bind(setup->fd, address, setup->length) : ::connect(setup->fd, address, setup->length);
  if (status != 0) {
    const int error = errno;
    ::close(setup->fd);
    return fail(strf("%s udp %s failed: %s", action, endpointText(endpoint).c_str(), std::strerror(error)));
  }
  return static_cast<SocketHandle>(setup->fd);
}

std::string connectFailure(std::string_view ip, int port, const std::string& reason) {
  return strf("connect to %.*s port %d failed: %s", static_cast<int>(ip.size()), ip.data(), port, reason.c_str());
}

// Waits until the socket is ready for `events` (POLLIN, POLLOUT) or `limit` passed; 0 on time-out,
// 1 when ready, -1 with errno on failure.
int waitForSocket(int fd, short events, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// Waits until the connection in progress is writable (answered) or `limit` passed.
int waitForConnectAnswer(int fd, std::chrono::milliseconds limit) { return waitForSocket(fd, POLLOUT, limit); }

}  // namespace

SocketHandle openSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

int closeSocket(SocketHandle socket) { return ::close(descriptor(socket)); }

bool isSocketConnected(SocketHandle socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(descriptor(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

bool bindSocketToInterface(SocketHandle /*socket*/, int family, int interfaceIndex, std::string_view localIPv4) {
  const bool bindsAddress = family == AF_INET && !localIPv4.empty();
  if (bindsAddress && !hostHasAddress(localIPv4)) {
    sim::detail::setLastErrorText(kTextAddressNotAvailable);
    return false;
  }
  sim::detail::appendRecord("socketBindings",
                            Json{{"family", family},
                                 {"interfaceIndex", interfaceIndex},
                                 {"localAddress", bindsAddress ? std::string(localIPv4) : std::string()}});
  return true;
}

StreamSocket openStreamSocket(std::string_view ip) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!socketAddress(ip, 0, address, length)) {
    sim::detail::setLastErrorText(strf("%.*s is not an IP address", static_cast<int>(ip.size()), ip.data()));
    return {};
  }
  const int family = address.ss_family;
  const SocketHandle handle = openSocket(family, SOCK_STREAM, IPPROTO_TCP);
  if (handle == kInvalidSocket) sim::detail::setLastErrorText(std::strerror(errno));
  return StreamSocket{handle, family};
}

Result<void> connectSocket(SocketHandle socket, std::string_view ip, int port, std::chrono::milliseconds limit) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!socketAddress(ip, port, address, length)) return fail(connectFailure(ip, port, "not an IP address"));
  const int fd = descriptor(socket);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(connectFailure(ip, port, std::strerror(errno)));
  }
  struct RestoreFlags {
    int fd, flags;
    ~RestoreFlags() { ::fcntl(fd, F_SETFL, flags); }
  } restore{fd, flags};

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return ok();
  if (errno != EINPROGRESS) return fail(connectFailure(ip, port, std::strerror(errno)));
  const int answered = waitForConnectAnswer(fd, limit);
  if (answered < 0) return fail(connectFailure(ip, port, std::strerror(errno)));
  if (answered == 0) {
    return fail(connectFailure(ip, port, strf("no answer within %lld ms", static_cast<long long>(limit.count()))));
  }
  int error = 0;
  socklen_t errorLength = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) error = errno;
  if (error != 0) return fail(connectFailure(ip, port, std::strerror(error)));
  return ok();
}

Result<std::vector<std::string>> resolveHostAddresses(std::string_view host) {
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); status != 0) {
    return fail(strf("could not resolve host %s: %s", name.c_str(), ::gai_strerror(status)));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = entry->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        ::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return fail(strf("could not resolve host %s: no IPv4 or IPv6 address", name.c_str()));
  return addresses;
}

Result<SocketHandle> openBoundDatagramSocket(const DatagramEndpoint& local) { return openDatagramSocket(local, true); }

Result<SocketHandle> openConnectedDatagramSocket(const DatagramEndpoint& remote, std::chrono::milliseconds /*limit*/) {
  // Connecting a UDP socket to an address literal only records the peer: it never waits.
  return openDatagramSocket(remote, false);
}

Result<DatagramEndpoint> datagramLocalEndpoint(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(strf("getsockname failed: %s", std::strerror(errno)));
  }
  return endpointOf(address);
}

Result<void> sendDatagram(SocketHandle socket, std::string_view data, const DatagramEndpoint* target) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (target != nullptr && !socketAddress(target->ip, target->port, address, length)) {
    return fail(strf("send to udp %s failed: not an IP address", endpointText(*target).c_str()));
  }
  const auto* to = target != nullptr ? reinterpret_cast<const sockaddr*>(&address) : nullptr;
  const ssize_t sent = ::sendto(descriptor(socket), data.data(), data.size(), MSG_NOSIGNAL, to, length);
  if (sent < 0) {
    const std::string where = target != nullptr ? " to udp " + endpointText(*target) : std::string();
    return fail(strf("send%s failed: %s", where.c_str(), std::strerror(errno)));
  }
  if (static_cast<std::size_t>(sent) != data.size()) {
    return fail(strf("send sent %zd of %zu bytes", sent, data.size()));
  }
  return ok();
}

Result<std::optional<ReceivedDatagram>> receiveDatagram(SocketHandle socket, std::size_t maxBytes,
                                                        std::chrono::milliseconds limit) {
  const int fd = descriptor(socket);
  const int ready = waitForSocket(fd, POLLIN, limit);
  if (ready < 0) return fail(strf("receive failed: %s", std::strerror(errno)));
  if (ready == 0) return std::optional<ReceivedDatagram>();
  ReceivedDatagram received;
  received.data.resize(maxBytes);
  sockaddr_storage sender{};
  socklen_t length = sizeof sender;
  const ssize_t got = ::recvfrom(fd, received.data.data(), received.data.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &length);
  if (got < 0) {
    // Readable but nothing there any more (another reader took it): as if none came.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<ReceivedDatagram>();
    return fail(strf("receive failed: %s", std::strerror(errno)));
  }
  received.data.resize(static_cast<std::size_t>(got));
  received.sender = endpointOf(sender);
  return std::optional<ReceivedDatagram>(std::move(received));
}

}  // namespace tavrix::platform
