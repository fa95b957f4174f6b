// The physical-interface dialler against real loopback peers on a shaped simulated host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "health/loopback_listeners.h"
#include "health/physical_dialer.h"
#include "platform/sim/sim_network_host.h"
#include "support/temp_dir.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

auto dialerBinding(int family, int index, const std::string& localAddress) {
  return AllOf(Field(&sim::SocketBinding::family, family), Field(&sim::SocketBinding::interfaceIndex, index),
               Field(&sim::SocketBinding::localAddress, localAddress));
}

class PhysicalDialerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCachedPhysicalRoute(std::nullopt); }
  void TearDown() override { SetCachedPhysicalRoute(std::nullopt); }
  testing::ScopedSimHost host;
};

TEST_F(PhysicalDialerTest, ConnectsThroughThePhysicalInterfaceItFindsOrHasCached) {
  sim::shapeWifiWithVirtualAdapters();
  testing::AcceptingListener peer;
  const PhysicalDialer dialer = createPhysicalDialer(1s);
  EXPECT_EQ(dialer.binding.interfaceIndex, 12);
  EXPECT_EQ(dialer.binding.localIPv4, "192.168.0.20");
  ASSERT_TRUE(dialer.dial("127.0.0.1", peer.port()).has_value());
  // A name of the local build's network goes to loopback like every other connection of it.
  ASSERT_TRUE(dialer.dial("node.tavrix.test", peer.port()).has_value());
  EXPECT_TRUE(dialer.timeConnection("127.0.0.1", peer.port()).has_value());
  EXPECT_THAT(sim::socketBindings(), ElementsAre(dialerBinding(AF_INET, 12, "192.168.0.20"),
                                                 dialerBinding(AF_INET, 12, "192.168.0.20"),
                                                 dialerBinding(AF_INET, 12, "192.168.0.20")));

  // The route cached by interface discovery is taken as it stands.
  SetCachedPhysicalRoute(PhysicalRouteInfo{"Wi-Fi", 7, "192.168.0.1"});
  EXPECT_EQ(createPhysicalDialer(1s).binding.interfaceIndex, 7);
}

TEST_F(PhysicalDialerTest, WithoutAPhysicalInterfaceItConnectsUnbound) {
  sim::clearNetwork();
  testing::AcceptingListener peer;
  const PhysicalDialer dialer = createPhysicalDialer(1s);
  EXPECT_EQ(dialer.binding.interfaceIndex, 0);
  EXPECT_TRUE(dialer.dial("127.0.0.1", peer.port()).has_value());
  EXPECT_THAT(sim::socketBindings(), IsEmpty());
}

TEST_F(PhysicalDialerTest, FailuresSayWhatHappened) {
  testing::BlackHoleListener blackHole;
  const int refusing = testing::refusingLoopbackPort();
  const PhysicalDialer dialer = createPhysicalDialer(200ms);
  const struct {
    const char* host;
    int port;
    const char* says;
  } cases[] = {
      {"127.0.0.1", refusing, "Connection refused"},
      {"127.0.0.1", blackHole.port(), "no answer within"},
      {"192.0.2.1", 443, "not on this machine"},  // the local build reaches loopback only
  };
  for (const auto& c : cases) {
    Result<TcpConnection> connection = dialer.dial(c.host, c.port);
    ASSERT_FALSE(connection.has_value()) << c.host << ":" << c.port;
    EXPECT_THAT(connection.error().message, HasSubstr(c.says));
    EXPECT_EQ(dialer.timeConnection(c.host, c.port), std::nullopt);
  }

  // A source address the host does not have is refused before any connect.
  PhysicalDialer foreign = dialer;
  foreign.binding = PhysicalBinding{.interfaceIndex = 4, .localIPv4 = "10.9.9.9"};
  Result<TcpConnection> bound = foreign.dial("127.0.0.1", refusing);
  ASSERT_FALSE(bound.has_value());
  EXPECT_THAT(bound.error().message, HasSubstr("cannot bind the connection to 127.0.0.1 to the physical interface 4"));
}

}  // namespace
}  // namespace tavrix
