// The client's own connections tied to the physical interface, on shaped simulated hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/http_client.h"
#include "net/service_endpoints.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "platform/socket.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;

auto binding(int family, int index, const std::string& localAddress) {
  return AllOf(Field(&sim::SocketBinding::family, family), Field(&sim::SocketBinding::interfaceIndex, index),
               Field(&sim::SocketBinding::localAddress, localAddress));
}

// The TUN adapter's catch-all routes, as a connection in TUN mode adds them: without the binding,
// every connection would leave through the tunnel.
void captureAllTrafficInTheTunnel() {
  constexpr int kTunIndex = 30;
  sim::addRoute({.destination = "0.0.0.0", .mask = "128.0.0.0", .gateway = "10.255.199.2", .ifIndex = kTunIndex});
  sim::addRoute({.destination = "128.0.0.0", .mask = "128.0.0.0", .gateway = "10.255.199.2", .ifIndex = kTunIndex});
}

class PhysicalBindingTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCachedPhysicalRoute(std::nullopt); }
  void TearDown() override {
    SetCachedPhysicalRoute(std::nullopt);
    setPhysicalInterfaceBinder(nullptr);
  }
  testing::ScopedSimHost host;
};

TEST_F(PhysicalBindingTest, FindsThePhysicalInterfaceBehindTheTunnelAndCachesIt) {
  sim::shapeWifiWithVirtualAdapters();
  captureAllTrafficInTheTunnel();
  const PhysicalBinding found = physicalInterfaceBinding();
  EXPECT_EQ(found.interfaceIndex, 12);
  EXPECT_EQ(found.localIPv4, "192.168.0.20");
  EXPECT_THAT(GetCachedPhysicalRoute(), Optional(Field(&PhysicalRouteInfo::InterfaceIndex, 12)));

  // A cached route is used as it stands; one with no valid index is detected again.
  SetCachedPhysicalRoute(PhysicalRouteInfo{"Wi-Fi", 12, "192.168.0.1"});
  sim::setAdapterUp(12, false);
  EXPECT_EQ(physicalInterfaceBinding().interfaceIndex, 12);
  SetCachedPhysicalRoute(PhysicalRouteInfo{"Wi-Fi", 0, ""});
  EXPECT_EQ(physicalInterfaceBinding().interfaceIndex, 0) << "no up physical adapter is left";
}

TEST_F(PhysicalBindingTest, WithoutAPhysicalInterfaceTheSocketGoesOutUnbound) {
  sim::clearNetwork();
  const platform::SocketHandle socket = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(socket, platform::kInvalidSocket);
  EXPECT_TRUE(bindSocketToPhysicalInterface(socket, AF_INET));
  platform::closeSocket(socket);
  EXPECT_THAT(sim::socketBindings(), IsEmpty());
}

TEST_F(PhysicalBindingTest, TheHostRefusesASourceAddressItDoesNotHave) {
  const platform::SocketHandle socket = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(socket, platform::kInvalidSocket);
  EXPECT_FALSE(platform::bindSocketToInterface(socket, AF_INET, 7, "10.9.9.9"));
  EXPECT_EQ(platform::lastErrorText(), "The requested address is not valid in its context.");
  EXPECT_TRUE(platform::bindSocketToInterface(socket, AF_INET6, 7, "10.9.9.9")) << "IPv6 sockets bind no IPv4 source";
  platform::closeSocket(socket);
  EXPECT_THAT(sim::socketBindings(), ElementsAre(binding(AF_INET6, 7, "")));
}

TEST_F(PhysicalBindingTest, ServiceRequestsWhileTheTunnelIsUpLeaveThroughThePhysicalInterface) {
  testing::ServiceEmulator emulator;
  emulator.putFile("sub/bound", "vless://u@h.example:443?security=reality&pbk=K#bound\n");
  sim::shapeWifiWithVirtualAdapters();
  captureAllTrafficInTheTunnel();
  setPhysicalInterfaceBinder(&bindSocketToPhysicalInterface);

  const Result<HttpResponse> answer =
      httpRequest(subscriptionRequest("https://" + std::string(serviceHost()) + "/sub/bound"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(sim::socketBindings(), ElementsAre(binding(AF_INET, 12, "192.168.0.20")));

  // The clock check is not one of the uses bound to the physical interface.
  (void)httpRequest(clockCheckRequest());
  EXPECT_EQ(sim::socketBindings().size(), 1u);
}

}  // namespace
}  // namespace tavrix
