#pragma once
// Sockets a caller opens for a library that lets it supply them (libcurl's open and close
// callbacks): opened so that child programs never inherit them, and watched for their connection.
#include <cstdint>

namespace tavrix::platform {

// A socket as the system names it: a descriptor here, a SOCKET on Windows. Converts to and from
// libcurl's curl_socket_t without loss; kNoSocket stands for none (-1, INVALID_SOCKET).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// socket(family, type, protocol), not inheritable (SOCK_CLOEXEC; WSA_FLAG_NO_HANDLE_INHERIT on
// Windows). kNoSocket when it cannot be opened.
SocketHandle openSocket(int family, int type, int protocol);
// close / closesocket: 0 on success, as libcurl's close callback answers.
int closeSocket(SocketHandle socket);
// Whether the socket has a connected peer (getpeername succeeds).
bool socketHasPeer(SocketHandle socket);

}  // namespace tavrix::platform
