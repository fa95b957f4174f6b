#pragma once
// Sockets as the HTTP layer opens them for libcurl: a file descriptor on the simulated host, a
// Winsock SOCKET on Windows. The portable code holds them as opaque handles.
#include <cstdint>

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

}  // namespace tavrix::platform
