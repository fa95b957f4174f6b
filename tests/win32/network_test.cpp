// Network information through the IP helper and Winsock, as far as Wine provides it: the adapter
// and interface lists, the best route to the loopback address, the outbound address for it, and
// sockets bound to the loopback interface.
#include "platform/network.h"

#include "platform/win32/win32_defines.h"
// after the defines:
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/socket.h"
#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

constexpr std::uint32_t kLoopbackNetworkOrder = 0x0100007F;  // 127.0.0.1 as the bytes 7F 00 00 01

// Winsock for the socket tests (the layer's own users start it through libcurl).
class Win32SocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  static void TearDownTestSuite() { ::WSACleanup(); }
};

const NetInterface* loopbackInterface(const std::vector<NetInterface>& interfaces) {
  const auto found = std::find_if(interfaces.begin(), interfaces.end(), [](const NetInterface& i) {
    return i.Loopback;
  });
  return found == interfaces.end() ? nullptr : &*found;
}

TEST(Win32NetworkTest, TheInterfaceListHoldsTheLoopbackInterface) {
  const auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message;
  const NetInterface* loopback = loopbackInterface(*interfaces);
  ASSERT_NE(loopback, nullptr);
  EXPECT_GT(loopback->Index, 0);
  EXPECT_TRUE(loopback->Up);
  EXPECT_FALSE(loopback->Name.empty());
  EXPECT_NE(std::find(loopback->Addresses.begin(), loopback->Addresses.end(), "127.0.0.1/8"), loopback->Addresses.end())
      << ::testing::PrintToString(loopback->Addresses);
}

TEST(Win32NetworkTest, TheAdapterListHasWellFormedEntries) {
  const AdaptersInfoAnswer answer = getAdaptersInfo();
  if (answer.status == ERROR_NO_DATA) {
    EXPECT_TRUE(answer.adapters.empty());
    return;  // a machine without a network adapter (GetAdaptersInfo leaves out the loopback one)
  }
  ASSERT_EQ(answer.status, 0u);
  for (const AdapterInfo& adapter : answer.adapters) {
    SCOPED_TRACE(adapter.Description);
    EXPECT_FALSE(adapter.AdapterName.empty());
    EXPECT_FALSE(adapter.IpAddresses.empty());
    EXPECT_EQ(adapter.IpAddresses.size(), adapter.IpMasks.size());
    EXPECT_FALSE(adapter.Gateways.empty()) << "Windows writes 0.0.0.0 when there is none";
    for (const std::string& address : adapter.IpAddresses) EXPECT_LE(address.size(), 15u);
  }
}

TEST(Win32NetworkTest, TheBestRouteToLoopbackIsFound) {
  IpForwardRow row;
  ASSERT_EQ(getBestRoute(kLoopbackNetworkOrder, 0, row), 0u);
  EXPECT_GT(row.ForwardIfIndex, 0u);
  // The route covers 127.0.0.1.
  EXPECT_EQ(kLoopbackNetworkOrder & row.ForwardMask, row.ForwardDest);
}

TEST(Win32NetworkTest, TheOutboundAddressTowardsLoopbackIsLoopback) {
  EXPECT_EQ(udpOutboundLocalAddress("127.0.0.1:9", std::chrono::seconds(5)).value_or("<error>"), "127.0.0.1");
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "host.example:80", ":80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(udpOutboundLocalAddress(bad, std::chrono::seconds(5)));
  }
}

TEST_F(Win32SocketTest, ASocketBoundToLoopbackConnectsToALoopbackListener) {
  // A listener on an ephemeral loopback port.
  const SocketHandle listener = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, kInvalidSocket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = kLoopbackNetworkOrder;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const SocketHandle client = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(client, kInvalidSocket);
  const auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message;
  const NetInterface* loopback = loopbackInterface(*interfaces);
  ASSERT_NE(loopback, nullptr);
  ASSERT_TRUE(bindSocketToInterface(client, AF_INET, loopback->Index, "127.0.0.1")) << lastErrorText();
  EXPECT_FALSE(isSocketConnected(client));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(isSocketConnected(client));
  sockaddr_in local{};
  length = sizeof local;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(local.sin_addr.s_addr, kLoopbackNetworkOrder);
  EXPECT_EQ(closeSocket(client), 0);
  EXPECT_EQ(closeSocket(listener), 0);
}

TEST_F(Win32SocketTest, BindingToAnAddressTheHostLacksIsRefused) {
  const SocketHandle s = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, kInvalidSocket);
  EXPECT_FALSE(bindSocketToInterface(s, AF_INET, 0, "203.0.113.7"));
  EXPECT_FALSE(bindSocketToInterface(s, AF_INET, 0, "not an address"));
  EXPECT_EQ(closeSocket(s), 0);
}

}  // namespace
}  // namespace tavrix::platform
