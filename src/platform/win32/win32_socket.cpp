// Sockets on Windows: Winsock, opened without handle inheritance.
#include "platform/win32/win32_defines.h"
// after the defines:
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/socket.h"

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#endif

namespace tavrix::platform {

namespace {

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// The unicast-interface options (ws2ipdef.h); older MinGW headers lack them.
constexpr int kIpUnicastIf = 31;
constexpr int kIpv6UnicastIf = 31;

bool setIntOption(SOCKET s, int level, int option, DWORD value) {
  return ::setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool bindIpv4Source(SOCKET s, std::string_view localIPv4) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  const std::string text(localIPv4);
  if (::inet_pton(AF_INET, text.c_str(), &local.sin_addr) != 1) {
    ::WSASetLastError(WSAEINVAL);
    return false;
  }
  return ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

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

bool bindSocketToInterface(SocketHandle socket, int family, int interfaceIndex, std::string_view localIPv4) {
  const SOCKET s = native(socket);
  if (family == AF_INET) {
    if (!localIPv4.empty() && !bindIpv4Source(s, localIPv4)) return false;
    if (interfaceIndex >= 1) return setIntOption(s, IPPROTO_IP, kIpUnicastIf, ::htonl(static_cast<u_long>(interfaceIndex)));
    return true;
  }
  if (family == AF_INET6 && interfaceIndex >= 1) {
    return setIntOption(s, IPPROTO_IPV6, kIpv6UnicastIf, static_cast<DWORD>(interfaceIndex));
  }
  return true;
}

}  // namespace tavrix::platform
