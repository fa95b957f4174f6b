// Sockets on Windows: Winsock, opened without handle inheritance.
#include "platform/win32/win32_defines.h"
// after the defines:
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#endif

namespace tavrix::platform {

namespace {

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

SocketHandle openSocket(int family, int type, int protocol) {
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

int closeSocket(SocketHandle socket) { return ::closesocket(native(socket)); }

bool isSocketConnected(SocketHandle socket) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(native(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace tavrix::platform
