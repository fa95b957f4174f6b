#pragma once
// Sockets as the HTTP layer opens them for libcurl, and the UDP sockets of the local DNS responder:
// a file descriptor on the simulated host, a Winsock SOCKET on Windows. The portable code holds
// them as opaque handles.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavrix::platform {

using SocketHandle = std::uintptr_t;
// What a failed open returns (INVALID_SOCKET on Windows, -1 as a descriptor elsewhere).
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

// A new socket (socket(2) / WSASocket arguments) that no child process inherits.
SocketHandle openSocket(int family, int type, int protocol);
// Closes it; 0 on success, as closesocket/close report.
int closeSocket(SocketHandle socket);
// Whether the socket's connection to its peer is established.
bool isSocketConnected(SocketHandle socket);

// Ties a new, unconnected socket of `family` (AF_INET or AF_INET6) to one network interface, so
// that its connection leaves through that interface whatever the routing table prefers (a VPN
// adapter's catch-all routes included). An IPv4 socket is bound to `localIPv4` when it is given
// (any port) and gets IP_UNICAST_IF with the index in network byte order; an IPv6 socket gets
// IPV6_UNICAST_IF with the index in host byte order. An index below 1 sets no interface option.
// false when the system refuses (an address the host does not have); lastErrorText() says why.
bool bindSocketToInterface(SocketHandle socket, int family, int interfaceIndex, std::string_view localIPv4);

// A new TCP socket (that no child process inherits) for a connection to `ip`, an IPv4 or IPv6
// literal, with its address family (AF_INET or AF_INET6). handle is kInvalidSocket when `ip` is no
// literal or the system refuses; lastErrorText() then says why.
struct StreamSocket {
  SocketHandle handle = kInvalidSocket;
  int family = 0;
};
StreamSocket openStreamSocket(std::string_view ip);

// Connects a stream socket to `ip` (an IPv4 or IPv6 literal of the socket's family) and `port`,
// waiting at most `limit` for the peer to answer; the socket is blocking again afterwards. The
// error says whether the peer refused, gave no answer within the limit or the system failed.
Result<void> connectSocket(SocketHandle socket, std::string_view ip, int port, std::chrono::milliseconds limit);

// The addresses (IPv4 and IPv6 literals, in the resolver's order, without repeats) a host name
// has for TCP, as getaddrinfo answers; an error when the name does not resolve.
Result<std::vector<std::string>> resolveHostAddresses(std::string_view host);

// ---- UDP (datagram) sockets ----

// One end of a UDP exchange: an IPv4 or IPv6 literal and a port.
struct DatagramEndpoint {
  std::string ip;
  int port = 0;
  bool operator==(const DatagramEndpoint&) const = default;
};

// A UDP socket (never inherited) bound to `local`; port 0 lets the system pick a free port. An
// error says why (an address the host lacks, a port another socket holds). On Windows a reply that
// the peer's port refused does not fail the socket's later reads (SIO_UDP_CONNRESET is off).
Result<SocketHandle> openBoundDatagramSocket(const DatagramEndpoint& local);
// A UDP socket (never inherited) connected to `remote`: sendDatagram without a target sends there,
// and only datagrams from there are received. Connecting sends nothing; `limit` bounds the wait
// should the system need one.
Result<SocketHandle> openConnectedDatagramSocket(const DatagramEndpoint& remote, std::chrono::milliseconds limit);
// The address and port the socket is bound to.
Result<DatagramEndpoint> datagramLocalEndpoint(SocketHandle socket);
// Sends one datagram to `target`, or to the connected peer when `target` is null.
Result<void> sendDatagram(SocketHandle socket, std::string_view data, const DatagramEndpoint* target);

struct ReceivedDatagram {
  std::string data;  // cut to the buffer size when the datagram was longer
  DatagramEndpoint sender;
};
// Waits at most `limit` for one datagram of up to `maxBytes` bytes: nullopt when none came within
// the limit; an error when the socket failed (closed, refused by the connected peer).
Result<std::optional<ReceivedDatagram>> receiveDatagram(SocketHandle socket, std::size_t maxBytes,
                                                        std::chrono::milliseconds limit);

}  // namespace tavrix::platform
