// UDP sockets of the platform layer on loopback: binding (a free port, a taken one), a round trip
// with the sender's address, connected sockets, the receive time limit and long datagrams.
#include <gtest/gtest.h>

#include <string>

#include "platform/socket.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

// A bound UDP socket closed at the end of the test.
struct BoundUdp {
  explicit BoundUdp(const DatagramEndpoint& at) : opened(openBoundDatagramSocket(at)) {}
  ~BoundUdp() {
    if (opened) closeSocket(*opened);
  }
  BoundUdp(const BoundUdp&) = delete;
  BoundUdp& operator=(const BoundUdp&) = delete;
  DatagramEndpoint local() const { return datagramLocalEndpoint(*opened).value_or(DatagramEndpoint{}); }
  Result<SocketHandle> opened;
};

TEST(DatagramSocket, RoundTripOverBothLoopbacks) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    BoundUdp server({loopback, 0});
    ASSERT_TRUE(server.opened.has_value()) << server.opened.error().message;
    const DatagramEndpoint address = server.local();
    EXPECT_EQ(address.ip, loopback);
    ASSERT_GT(address.port, 0) << "port 0 picks a free port";

    auto client = openConnectedDatagramSocket(address, 1s);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    ASSERT_TRUE(sendDatagram(*client, std::string("ping\0!", 6), nullptr));
    auto got = receiveDatagram(*server.opened, 4096, 5s);
    ASSERT_TRUE(got.has_value() && got->has_value()) << loopback;
    EXPECT_EQ((*got)->data, std::string("ping\0!", 6));
    EXPECT_EQ((*got)->sender, datagramLocalEndpoint(*client).value());

    // The answer goes back to the sender's address; longer than the buffer it is cut.
    ASSERT_TRUE(sendDatagram(*server.opened, "pong-pong", &(*got)->sender));
    auto back = receiveDatagram(*client, 4, 5s);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->data, "pong");
    closeSocket(*client);
  }
}

TEST(DatagramSocket, NothingWithinTheLimitIsNoDatagramAndNoError) {
  BoundUdp server({"127.0.0.1", 0});
  ASSERT_TRUE(server.opened.has_value());
  auto got = receiveDatagram(*server.opened, 512, 50ms);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->has_value());
}

TEST(DatagramSocket, RefusedAddresses) {
  BoundUdp holder({"::1", 0});
  ASSERT_TRUE(holder.opened.has_value());
  const struct {
    DatagramEndpoint at;
    const char* reason;
  } cases[] = {
      {holder.local(), "the port is taken"},
      {{"localhost", 0}, "no IP literal"},
      {{"", 0}, "no address"},
  };
  for (const auto& c : cases) {
    BoundUdp other(c.at);
    EXPECT_FALSE(other.opened.has_value()) << c.reason;
    if (!other.opened) {
      EXPECT_NE(other.opened.error().message.find("listen udp"), std::string::npos) << other.opened.error().message;
    }
  }
  EXPECT_FALSE(openConnectedDatagramSocket({"not-an-ip", 53}, 1s).has_value());
  const DatagramEndpoint bad{"not-an-ip", 53};
  EXPECT_FALSE(sendDatagram(*holder.opened, "x", &bad).has_value());
}

}  // namespace
}  // namespace tavrix::platform
