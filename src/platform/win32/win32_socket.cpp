// Sockets on Windows: Winsock, opened without handle inheritance.
#include "platform/win32/win32_defines.h"
// after the defines:
#include <winsock2.h>
#include <ws2tcpip.h>
#include "platform/win32/win32_internal.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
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

// An address literal and port as a socket address; false when the text is no IP literal.
bool socketAddress(std::string_view ip, int port, sockaddr_storage& out, int& length) {
  const std::string text(ip);
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = ::htons(static_cast<u_short>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = ::htons(static_cast<u_short>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string connectFailure(std::string_view ip, int port, const std::string& reason) {
  return strf("connect to %.*s port %d failed: %s", static_cast<int>(ip.size()), ip.data(), port, reason.c_str());
}

timeval timevalOf(std::chrono::milliseconds limit) {
  timeval out{};
  out.tv_sec = static_cast<long>(limit.count() / 1000);
  out.tv_usec = static_cast<long>(limit.count() % 1000 * 1000);
  return out;
}

// The address and port of a socket address; an empty address for a family other than IPv4 or IPv6.
DatagramEndpoint endpointOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return DatagramEndpoint{text, ::ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return DatagramEndpoint{text, ::ntohs(v6.sin6_port)};
  }
  return {};
}

std::string endpointText(const DatagramEndpoint& endpoint) {
  return endpoint.ip.find(':') == std::string::npos ? strf("%s:%d", endpoint.ip.c_str(), endpoint.port)
                                                    : strf("[%s]:%d", endpoint.ip.c_str(), endpoint.port);
}

std::string lastSocketError() { return win32::systemMessage(static_cast<DWORD>(::WSAGetLastError())); }

// SIO_UDP_CONNRESET (mswsock.h): whether an ICMP "port unreachable" for an earlier send fails the
// next receive with WSAECONNRESET. A listener must not stop because one client went away.
constexpr DWORD kSioUdpConnReset = IOC_IN | IOC_VENDOR | 12;

void ignorePortUnreachable(SOCKET s) {
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, kSioUdpConnReset, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

// Opens a UDP socket for `endpoint` and binds (`bindIt`) or connects it there.
Result<SocketHandle> openDatagramSocket(const DatagramEndpoint& endpoint, bool bindIt) {
  const char* action = bindIt ? "listen" : "dial";
  sockaddr_storage address{};
  int length = 0;
  if (!socketAddress(endpoint.ip, endpoint.port, address, length)) {
    return fail(strf("%s udp %s failed: not an IP address", action, endpointText(endpoint).c_str()));
  }
  const SocketHandle handle = openSocket(address.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (handle == kInvalidSocket) {
    return fail(strf("%s udp %s failed: %s", action, endpointText(endpoint).c_str(), lastSocketError().c_str()));
  }
  const SOCKET s = native(handle);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (bindIt) {
    // Without exclusive use another program could bind the same address and port and read the
    // queries meant for this socket.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  }
  const int status = bindIt ? ::bind(s, raw, length) : ::connect(s, raw, length);
  if (status != 0) {
    const std::string reason = lastSocketError();
    ::closesocket(s);
    return fail(strf("%s udp %s failed: %s", action, endpointText(endpoint).c_str(), reason.c_str()));
  }
  if (bindIt) ignorePortUnreachable(s);
  return handle;
}

// Waits until the socket has a datagram to read or `limit` passed: 0 on time-out, 1 when
// readable, SOCKET_ERROR on failure.
int waitReadable(SOCKET s, std::chrono::milliseconds limit) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval wait = timevalOf(limit);
  const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
  return ready > 0 ? 1 : ready;
}

bool setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

// Waits until the connection in progress is answered (writable, or failed) or `limit` passed:
// 0 on time-out, 1 when answered, SOCKET_ERROR on failure.
int waitForConnectAnswer(SOCKET s, std::chrono::milliseconds limit) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval wait = timevalOf(limit);
  const int ready = ::select(0, nullptr, &writable, &failed, &wait);
  return ready > 0 ? 1 : ready;
}

}  // namespace

bool win32::winsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SocketHandle openSocket(int family, int type, int protocol) {
  if (!win32::winsockStarted()) return kInvalidSocket;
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

StreamSocket openStreamSocket(std::string_view ip) {
  sockaddr_storage address{};
  int length = 0;
  if (!socketAddress(ip, 0, address, length)) {
    ::WSASetLastError(WSAEINVAL);
    return {};
  }
  const int family = address.ss_family;
  return StreamSocket{openSocket(family, SOCK_STREAM, IPPROTO_TCP), family};
}

Result<void> connectSocket(SocketHandle socket, std::string_view ip, int port, std::chrono::milliseconds limit) {
  sockaddr_storage address{};
  int length = 0;
  if (!socketAddress(ip, port, address, length)) return fail(connectFailure(ip, port, "not an IP address"));
  const SOCKET s = native(socket);
  if (!setBlocking(s, false)) return fail(connectFailure(ip, port, win32::systemMessage(::WSAGetLastError())));
  struct RestoreBlocking {
    SOCKET s;
    ~RestoreBlocking() { setBlocking(s, true); }
  } restore{s};

  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), length) == 0) return ok();
  if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK) {
    return fail(connectFailure(ip, port, win32::systemMessage(error)));
  }
  const int answered = waitForConnectAnswer(s, limit);
  if (answered == SOCKET_ERROR) return fail(connectFailure(ip, port, win32::systemMessage(::WSAGetLastError())));
  if (answered == 0) {
    return fail(connectFailure(ip, port, strf("no answer within %lld ms", static_cast<long long>(limit.count()))));
  }
  int error = 0;
  int errorLength = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &errorLength) != 0) {
    error = ::WSAGetLastError();
  }
  if (error != 0) return fail(connectFailure(ip, port, win32::systemMessage(static_cast<DWORD>(error))));
  return ok();
}

Result<std::vector<std::string>> resolveHostAddresses(std::string_view host) {
  if (!win32::winsockStarted()) return fail("Winsock could not be started");
  const std::wstring name = win32::widen(host);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  if (const int status = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &found); status != 0) {
    return fail(strf("could not resolve host %.*s: %s", static_cast<int>(host.size()), host.data(),
                     win32::systemMessage(static_cast<DWORD>(status)).c_str()));
  }
  std::vector<std::string> addresses;
  for (const ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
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
  ::FreeAddrInfoW(found);
  if (addresses.empty()) {
    return fail(strf("could not resolve host %.*s: no IPv4 or IPv6 address", static_cast<int>(host.size()),
                     host.data()));
  }
  return addresses;
}

Result<SocketHandle> openBoundDatagramSocket(const DatagramEndpoint& local) { return openDatagramSocket(local, true); }

Result<SocketHandle> openConnectedDatagramSocket(const DatagramEndpoint& remote, std::chrono::milliseconds /*limit*/) {
  // Connecting a UDP socket to an address literal only records the peer: it never waits.
  return openDatagramSocket(remote, false);
}

Result<DatagramEndpoint> datagramLocalEndpoint(SocketHandle socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("getsockname failed: " + lastSocketError());
  }
  return endpointOf(address);
}

Result<void> sendDatagram(SocketHandle socket, std::string_view data, const DatagramEndpoint* target) {
  sockaddr_storage address{};
  int length = 0;
  if (target != nullptr && !socketAddress(target->ip, target->port, address, length)) {
    return fail(strf("send to udp %s failed: not an IP address", endpointText(*target).c_str()));
  }
  const auto* to = target != nullptr ? reinterpret_cast<const sockaddr*>(&address) : nullptr;
  const int sent = ::sendto(native(socket), data.data(), static_cast<int>(data.size()), 0, to, length);
  if (sent == SOCKET_ERROR) {
    const std::string where = target != nullptr ? " to udp " + endpointText(*target) : std::string();
    return fail(strf("send%s failed: %s", where.c_str(), lastSocketError().c_str()));
  }
  if (static_cast<std::size_t>(sent) != data.size()) return fail(strf("send sent %d of %zu bytes", sent, data.size()));
  return ok();
}

Result<std::optional<ReceivedDatagram>> receiveDatagram(SocketHandle socket, std::size_t maxBytes,
                                                        std::chrono::milliseconds limit) {
  const SOCKET s = native(socket);
  const int ready = waitReadable(s, limit);
  if (ready == SOCKET_ERROR) return fail("receive failed: " + lastSocketError());
  if (ready == 0) return std::optional<ReceivedDatagram>();
  ReceivedDatagram received;
  received.data.resize(maxBytes);
  sockaddr_storage sender{};
  int length = sizeof sender;
  int got = ::recvfrom(s, received.data.data(), static_cast<int>(received.data.size()), 0,
                       reinterpret_cast<sockaddr*>(&sender), &length);
  if (got == SOCKET_ERROR) {
    // A longer datagram fills the buffer and reports WSAEMSGSIZE: keep what fits, as elsewhere.
    if (::WSAGetLastError() != WSAEMSGSIZE) return fail("receive failed: " + lastSocketError());
    got = static_cast<int>(received.data.size());
  }
  received.data.resize(static_cast<std::size_t>(got));
  received.sender = endpointOf(sender);
  return std::optional<ReceivedDatagram>(std::move(received));
}

}  // namespace tavrix::platform
