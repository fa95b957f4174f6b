// Sockets on Windows: Winsock 2, opened without handle inheritance so that child processes
// started with inherited handles do not keep them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/sockets.h"

namespace tavrix::platform {

SocketHandle openSocket(int family, int type, int protocol) {
  // Overlapped like the sockets socket() creates.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

int closeSocket(SocketHandle socket) { return ::closesocket(static_cast<SOCKET>(socket)); }

bool socketHasPeer(SocketHandle socket) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace tavrix::platform
