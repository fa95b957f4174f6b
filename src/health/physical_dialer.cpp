// The physical-interface dialler of the latency probes and the live link samples.
#include "health/physical_dialer.h"

#include <utility>
#include <vector>

#include "common/netaddr.h"
#include "common/text.h"
#include "platform/process.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;

// Where a dial really goes: the address literals to try and the port.
struct DialAddresses {
  std::vector<std::string> ips;
  int port = 0;
};

Result<DialAddresses> dialAddresses(std::string_view host, int port) {
  Result<std::optional<DialTarget>> mapped = profileDialTarget(host, port);
  if (!mapped) return std::unexpected(mapped.error());
  if (*mapped) return DialAddresses{{(*mapped)->ip}, (*mapped)->port};
  if (parseIp(host)) return DialAddresses{{std::string(host)}, port};
  Result<std::vector<std::string>> resolved = platform::resolveHostAddresses(host);
  if (!resolved) return std::unexpected(resolved.error());
  return DialAddresses{std::move(*resolved), port};
}

}  // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, platform::kInvalidSocket)) {}

void TcpConnection::close() {
  if (socket_ != platform::kInvalidSocket) platform::closeSocket(std::exchange(socket_, platform::kInvalidSocket));
}

Result<TcpConnection> PhysicalDialer::dial(std::string_view host, int port) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  Result<DialAddresses> target = dialAddresses(host, port);
  if (!target) return std::unexpected(target.error());
  std::string lastError =
      strf("connect to %.*s port %d failed: no time left within %lld ms", static_cast<int>(host.size()), host.data(),
           port, static_cast<long long>(timeout.count()));
  for (const std::string& ip : target->ips) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const platform::StreamSocket socket = platform::openStreamSocket(ip);
    if (socket.handle == platform::kInvalidSocket) {
      lastError = strf("cannot open a TCP socket for %s: %s", ip.c_str(), platform::lastErrorText().c_str());
      continue;
    }
    TcpConnection connection(socket.handle);
    if (binding.interfaceIndex >= 1 || !binding.localIPv4.empty()) {
      // IPv6 sockets take the interface index only; the IPv4 source address is not theirs.
      const std::string_view localIPv4 = parseIp(ip)->isV4() ? std::string_view(binding.localIPv4) : std::string_view();
      if (!platform::bindSocketToInterface(socket.handle, socket.family, binding.interfaceIndex, localIPv4)) {
        lastError = strf("cannot bind the connection to %s to the physical interface %d: %s", ip.c_str(),
                         binding.interfaceIndex, platform::lastErrorText().c_str());
        continue;
      }
    }
    Result<void> connected = platform::connectSocket(socket.handle, ip, target->port, left);
    if (connected) return connection;
    lastError = connected.error().message;
  }
  return fail(lastError);
}

std::optional<int> PhysicalDialer::timeConnection(std::string_view host, int port) const {
  const Clock::time_point start = Clock::now();
  Result<TcpConnection> connection = dial(host, port);
  if (!connection) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  connection->close();
  return static_cast<int>(elapsed.count());
}

PhysicalDialer createPhysicalDialer(std::chrono::milliseconds timeout) {
  return PhysicalDialer{.timeout = timeout, .binding = physicalInterfaceBinding()};
}

}  // namespace tavrix
