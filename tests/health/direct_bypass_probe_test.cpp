// The direct probe around the tunnel against real loopback peers on a shaped simulated host: TCP
// listeners that accept, refuse, never answer or answer garbage, and the service emulator as a
// TLS server whose certificate does not carry the probe's server name.
#include "health/direct_bypass_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "health/loopback_listeners.h"
#include "platform/sim/sim_network_host.h"
#include "support/loopback_http.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The shaped host's physical interface (shapeWifiWithVirtualAdapters).
constexpr int kBypassWifiIndex = 12;
constexpr const char* kBypassWifiAddress = "192.168.0.20";

std::string bypassLoopback(int port) { return "127.0.0.1:" + std::to_string(port); }

auto bypassBinding(int index, const std::string& localAddress) {
  return AllOf(Field(&sim::SocketBinding::family, AF_INET), Field(&sim::SocketBinding::interfaceIndex, index),
               Field(&sim::SocketBinding::localAddress, localAddress));
}

// Limits that let only the one under test run out: the others are far longer than any test.
DirectBypassProbeLimits bypassLimits(std::chrono::milliseconds connect, std::chrono::milliseconds io,
                                     std::chrono::milliseconds overall = 30s) {
  return DirectBypassProbeLimits{.overall = overall, .connect = connect, .io = io};
}

// Accepts each connection, writes a plain-text HTTP answer instead of a TLS handshake, and closes.
class BypassGarbagePeer {
 public:
  BypassGarbagePeer() : fd_(testing::listenOnLoopback(0, 16)), port_(testing::boundPortOf(fd_)) {
    thread_ = std::thread([this] {
      while (!stopped_) {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        constexpr std::string_view kGarbage = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
        (void)::send(peer, kGarbage.data(), kGarbage.size(), MSG_NOSIGNAL);
        ::close(peer);
      }
    });
  }
  BypassGarbagePeer(const BypassGarbagePeer&) = delete;
  BypassGarbagePeer& operator=(const BypassGarbagePeer&) = delete;
  ~BypassGarbagePeer() {
    stopped_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

class DirectBypassProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCachedPhysicalRoute(std::nullopt);
    sim::shapeWifiWithVirtualAdapters();
  }
  void TearDown() override { SetCachedPhysicalRoute(std::nullopt); }
  testing::ScopedSimHost host;
};

TEST_F(DirectBypassProbeTest, AnIndexBelowOneFailsAtOnceAndDialsNothing) {
  testing::AcceptingListener peer;
  for (const int index : {0, -1}) {
    Result<void> probed = ProbeDirectServerBypassTUN(CancelToken::background(), bypassLoopback(peer.port()), "", index);
    ASSERT_FALSE(probed.has_value()) << index;
    EXPECT_EQ(probed.error().message, "invalid physical interface index: " + std::to_string(index));
  }
  EXPECT_THAT(sim::socketBindings(), IsEmpty()) << "no socket was even opened";
  EXPECT_EQ(peer.accepted(), 0);
}

TEST_F(DirectBypassProbeTest, WithoutSniItSucceedsOnceTcpIsUpOnASocketTiedToTheInterface) {
  const struct {
    int index;
    const char* boundAddress;  // the physical interface's own address, only for its own index
  } cases[] = {{kBypassWifiIndex, kBypassWifiAddress}, {7, ""}};
  for (const auto& c : cases) {
    testing::AcceptingListener peer;
    const auto before = sim::socketBindings().size();
    Result<void> probed =
        ProbeDirectServerBypassTUN(CancelToken::background(), bypassLoopback(peer.port()), "", c.index);
    ASSERT_TRUE(probed.has_value()) << c.index << ": " << probed.error().message;
    EXPECT_EQ(peer.acceptedOnceAtLeast(1), 1) << "one connection, no retry";
    const std::vector<sim::SocketBinding> bindings = sim::socketBindings();
    ASSERT_EQ(bindings.size(), before + 1) << c.index;
    EXPECT_THAT(bindings.back(), bypassBinding(c.index, c.boundAddress));
  }
}

TEST_F(DirectBypassProbeTest, ATlsServerWhoseCertificateDoesNotMatchTheSniIsReachable) {
  // The emulator's certificate names the service only, and its authority is in no system store:
  // a verifying handshake would fail on both counts.
  testing::ServiceEmulator emulator;
  Result<void> probed = ProbeDirectServerBypassTUN(CancelToken::background(), bypassLoopback(emulator.port()),
                                                   "www.camouflage-site.example", kBypassWifiIndex);
  ASSERT_TRUE(probed.has_value()) << probed.error().message;
  EXPECT_THAT(sim::socketBindings(), ElementsAre(bypassBinding(kBypassWifiIndex, kBypassWifiAddress)));
}

TEST_F(DirectBypassProbeTest, DialFailuresSayTheDialFailed) {
  testing::BlackHoleListener blackHole;
  const int refusing = testing::refusingLoopbackPort();
  const std::string refused = bypassLoopback(refusing);
  const std::string unanswered = bypassLoopback(blackHole.port());
  const struct {
    std::string address;
    const char* sni;
    std::string says;
  } cases[] = {
      {refused, "", "bypass dial failed: connect to " + refused + " failed: "},
      // With a server name the TLS handshake is never reached either.
      {refused, "x", "bypass dial failed: connect to x:" + std::to_string(refusing) + " (at " + refused + ") failed: "},
      {unanswered, "", "bypass dial failed: connect to " + unanswered + " timed out after 100 ms"},
      {"192.0.2.1:443", "", "bypass dial failed: address 192.0.2.1 is not on this machine"},
      {"127.0.0.1", "", "bypass dial failed: missing port in address \"127.0.0.1\""},
      {"127.0.0.1:0", "", "bypass dial failed: invalid port in address \"127.0.0.1:0\""},
  };
  for (const auto& c : cases) {
    Result<void> probed = ProbeDirectServerBypassTUN(CancelToken::background(), c.address, c.sni, kBypassWifiIndex,
                                                     bypassLimits(100ms, 30s));
    ASSERT_FALSE(probed.has_value()) << c.address;
    EXPECT_THAT(probed.error().message, StartsWith(c.says)) << c.address;
  }
}

TEST_F(DirectBypassProbeTest, AFailedHandshakeIsReportedAsBlockedWithAddressAndSni) {
  testing::AcceptingListener closesAtOnce;
  BypassGarbagePeer answersGarbage;
  testing::LoopbackListener neverAnswers;  // the system completes the connection; nobody reads
  const struct {
    int port;
    const char* cause;  // in the reason, when it is certain
  } cases[] = {
      {closesAtOnce.port(), ""},
      {answersGarbage.port(), ""},
      {neverAnswers.port(), "timed out after 150 ms"},  // the I/O limit, not the 30 s of the others
  };
  for (const auto& c : cases) {
    const std::string address = bypassLoopback(c.port);
    Result<void> probed =
        ProbeDirectServerBypassTUN(CancelToken::background(), address, "x", kBypassWifiIndex, bypassLimits(30s, 150ms));
    ASSERT_FALSE(probed.has_value()) << address;
    EXPECT_THAT(probed.error().message, StartsWith("TSPU DPI blocked TLS handshake to " + address + " (SNI: x): "));
    EXPECT_THAT(probed.error().message, HasSubstr(c.cause));
  }
}

TEST_F(DirectBypassProbeTest, AnEndedTokenOrTheOverallLimitEndsTheProbe) {
  testing::BlackHoleListener blackHole;
  testing::LoopbackListener neverAnswers;
  const std::string dialling = bypassLoopback(blackHole.port());
  const std::string handshaking = bypassLoopback(neverAnswers.port());
  const struct {
    const char* name;
    std::string address;
    const char* sni;
    std::chrono::milliseconds cancelAfter;  // negative: cancelled before the call; zero: never
    std::chrono::milliseconds overall;
    ::testing::Matcher<const std::string&> says;
  } cases[] = {
      {"before the call", dialling, "", -1ms, 30s,
       "bypass dial failed: probe of " + dialling + " cancelled (context canceled)"},
      {"while dialling", dialling, "", 50ms, 30s, "bypass dial failed: request to " + dialling + " cancelled (context canceled)"},
      {"during the handshake", handshaking, "x", 50ms, 30s,
       "TSPU DPI blocked TLS handshake to " + handshaking + " (SNI: x): request to x:" +
           std::to_string(neverAnswers.port()) + " cancelled (context canceled)"},
      // The probe's token and the connection's own clock end together: either may say so first.
      {"overall limit", dialling, "", 0ms, 100ms,
       AnyOf("bypass dial failed: request to " + dialling + " cancelled (context deadline exceeded)",
             "bypass dial failed: request to " + dialling +
                 " timed out after 100 ms (limit for the whole request) while connecting")},
  };
  for (const auto& c : cases) {
    const CancelToken token = CancelToken::background().child();
    if (c.cancelAfter < 0ms) token.cancel();
    std::jthread canceller;
    if (c.cancelAfter > 0ms) {
      canceller = std::jthread([&token, delay = c.cancelAfter] {
        std::this_thread::sleep_for(delay);
        token.cancel();
      });
    }
    Result<void> probed = ProbeDirectServerBypassTUN(token, c.address, c.sni, kBypassWifiIndex,
                                                     bypassLimits(30s, 30s, c.overall));
    ASSERT_FALSE(probed.has_value()) << c.name;
    EXPECT_THAT(probed.error().message, c.says) << c.name;
  }
}

}  // namespace
}  // namespace tavrix
