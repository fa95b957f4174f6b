// The HTTP layer's connection probes on their own: what they refuse before any socket exists, and
// how a failure tells whether the TCP connection was made. (Reachability through them, TLS
// without verification and the limits are covered with the direct probe in tests/health.)
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A probe of 127.0.0.1:port that records the address family of every socket it prepares.
ConnectProbe recordingProbe(int port, std::vector<int>& families) {
  ConnectProbe probe;
  probe.host = "127.0.0.1";
  probe.port = port;
  probe.prepareSocket = [&families](platform::SocketHandle, int family) {
    families.push_back(family);
    return true;
  };
  return probe;
}

TEST(ConnectOnlyProbeTest, NamesThatWouldChangeTheProbedUrlAreRefusedBeforeAnySocket) {
  testing::ScopedSimHost sim;
  testing::LoopbackListener listener;
  std::vector<int> families;
  const struct {
    const char* host;
    const char* serverName;
    const char* says;
  } cases[] = {
      {"127.0.0.1", "", "invalid TLS server name \"\""},
      {"127.0.0.1", "camouflage.test/path", "invalid TLS server name"},
      {"127.0.0.1", "camouflage.test:1", "invalid TLS server name"},
      {"127.0.0.1", "camouflage.test#x", "invalid TLS server name"},
      {"127.0.0.1", "user@camouflage.test", "invalid TLS server name"},
      {"127.0.0.1/x", "camouflage.test", "invalid host \"127.0.0.1/x\" to probe"},
      {"", "camouflage.test", "invalid host \"\" to probe"},
  };
  for (const auto& c : cases) {
    ConnectProbe probe = recordingProbe(listener.port(), families);
    probe.host = c.host;
    ConnectProbeResult probed = tlsHandshakeProbe(probe, c.serverName);
    ASSERT_FALSE(probed.has_value()) << c.host << " / " << c.serverName;
    EXPECT_FALSE(probed.error().connected);
    EXPECT_THAT(probed.error().message, HasSubstr(c.says));
  }
  ConnectProbe badHost = recordingProbe(listener.port(), families);
  badHost.host = "127.0.0.1:80";
  EXPECT_FALSE(tcpConnectProbe(badHost).has_value());
  EXPECT_THAT(families, IsEmpty()) << "nothing was dialled";
}

TEST(ConnectOnlyProbeTest, AFailureSaysWhetherTheConnectionWasMade) {
  testing::ScopedSimHost sim;
  testing::LoopbackListener silent;  // completes connections, never answers a handshake
  std::vector<int> families;

  ConnectProbe probe = recordingProbe(silent.port(), families);
  probe.ipv4Only = true;
  probe.handshake = std::chrono::milliseconds(100);
  EXPECT_TRUE(tcpConnectProbe(probe).has_value());
  ConnectProbeResult handshake = tlsHandshakeProbe(probe, "camouflage.test");
  ASSERT_FALSE(handshake.has_value());
  EXPECT_TRUE(handshake.error().connected) << handshake.error().message;
  EXPECT_THAT(handshake.error().message, HasSubstr("TLS handshake with camouflage.test:" +
                                                   std::to_string(silent.port()) + " (at 127.0.0.1:" +
                                                   std::to_string(silent.port()) + ") timed out after 100 ms"));

  // A hook that refuses the socket stops the probe before it connects.
  probe.prepareSocket = [](platform::SocketHandle, int) { return false; };
  ConnectProbeResult refused = tlsHandshakeProbe(probe, "camouflage.test");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().connected);
  EXPECT_THAT(refused.error().message, HasSubstr("binding to the network interface failed"));
  EXPECT_THAT(families, ElementsAre(AF_INET, AF_INET)) << "one IPv4 socket per probe that dialled";
}

}  // namespace
}  // namespace tavrix
