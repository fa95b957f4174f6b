// The sockets handed to libcurl: never inherited, closed on request, and connected only once a
// peer has accepted them. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace tavrix::platform {
namespace {

// A TCP listener on a free loopback port, closed at the end.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    // The port is still 0 here, so bind picks a free one, and getsockname writes the chosen port
    // back into address_ for the test to connect to. The chain stops at the first failing call,
    // which leaves its errno for the test's message.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0 &&
          ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) == 0;
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return ok_; }
  const sockaddr_in& address() const { return address_; }

 private:
  int fd_;
  sockaddr_in address_{};
  bool ok_ = false;
};

TEST(Sockets, OpenedSocketsAreNotInheritedAndCloseCleanly) {
  const SocketHandle s = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, kInvalidSocket) << std::strerror(errno);
  // F_GETFD reads the descriptor flags, where close-on-exec is kept; F_GETFL would give the status
  // flags instead.
  const int flags = ::fcntl(static_cast<int>(s), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0) << "a child program would inherit the socket";
  EXPECT_EQ(closeSocket(s), 0);
  // fcntl fails on a closed descriptor. Nothing may open another one in between, or the number
  // could be in use again.
  EXPECT_EQ(::fcntl(static_cast<int>(s), F_GETFD), -1) << "the descriptor is still open";
}

TEST(Sockets, AnImpossibleSocketIsNone) {
  EXPECT_EQ(openSocket(-1, SOCK_STREAM, 0), kInvalidSocket);
}

TEST(Sockets, APeerExistsOnlyOnceTheConnectionIsMade) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok()) << std::strerror(errno);
  const SocketHandle s = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_FALSE(isSocketConnected(s)) << "not connected yet";
  const sockaddr_in& to = listener.address();
  // The listener does not call accept: the kernel completes the handshake and parks the connection
  // in the backlog, so connect can return on this single thread.
  ASSERT_EQ(::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
      << std::strerror(errno);
  EXPECT_TRUE(isSocketConnected(s));
  EXPECT_EQ(closeSocket(s), 0);
}

}  // namespace
}  // namespace tavrix::platform
