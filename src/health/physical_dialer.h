#pragma once
// TCP connections of the client's own that must never enter the tunnel (latency probes, live link
// samples), made through the physical interface with a connect time-out.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/socket.h"
#include "winnet/physical_route.h"

namespace tavrix {

// An open TCP connection; closed when it goes.
class TcpConnection {
 public:
  explicit TcpConnection(platform::SocketHandle socket) : socket_(socket) {}
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&&) = delete;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() { close(); }
  void close();

 private:
  platform::SocketHandle socket_;
};

// A dialler bound to the physical interface: every socket it opens gets the interface's local
// IPv4 address (IPv4 sockets) and its index (IP_UNICAST_IF) before it connects.
struct PhysicalDialer {
  std::chrono::milliseconds timeout{};  // for the whole connect, over all addresses of a name
  PhysicalBinding binding;

  // A TCP connection to host:port. The host goes through the build's dial rule first (the local
  // build reaches loopback only); a name is resolved by the system and its addresses tried in
  // order while time is left.
  Result<TcpConnection> dial(std::string_view host, int port) const;
  // Connects to host:port and closes at once: how long the connect took, truncated to whole
  // milliseconds (a connect under 1 ms gives 0); nullopt when it failed.
  std::optional<int> timeConnection(std::string_view host, int port) const;
};

// A dialler with this connect time-out, bound to the physical interface as interface discovery
// knows it now (the cached route, else a new detection; the interface's IPv4 address).
PhysicalDialer createPhysicalDialer(std::chrono::milliseconds timeout);

}  // namespace tavrix
