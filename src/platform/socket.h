#pragma once
// Sockets as the HTTP layer opens them for libcurl: a file descriptor on the simulated host, a
// Winsock SOCKET on Windows. The portable code holds them as opaque handles.
#include <cstdint>
#include <string_view>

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

}  // namespace tavrix::platform
