// Sockets on the simulated host: the host's own, opened close-on-exec.
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sockets.h"

namespace tavrix::platform {

SocketHandle openSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kNoSocket : fd;
}

int closeSocket(SocketHandle socket) { return ::close(static_cast<int>(socket)); }

bool socketHasPeer(SocketHandle socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace tavrix::platform
