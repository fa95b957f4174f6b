// Sockets on the simulated host: plain POSIX descriptors.
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.h"

namespace tavrix::platform {

namespace {

int descriptor(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

SocketHandle openSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

int closeSocket(SocketHandle socket) { return ::close(descriptor(socket)); }

bool isSocketConnected(SocketHandle socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(descriptor(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace tavrix::platform
