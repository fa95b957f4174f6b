// The local IPv6 DNS responder as a real UDP server on [::1] (a free port) with a stand-in for the
// tunnel's DNS on 127.0.0.1: A queries go there and back unchanged, everything else is answered at
// once, junk is ignored, and a burst stays within the handler bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/dns_packets.h"
#include "winnet/dns_responder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using platform::DatagramEndpoint;
using testing::dnsHeader;
using testing::dnsQuery;
using testing::dnsQuestion;

// Generous limits for waits that normally end at once (a loaded machine must not fail a test).
constexpr auto kAnswerWait = 5s;
// How long a test listens to be sure no answer comes.
constexpr auto kSilenceWait = 400ms;

bool waitForCondition(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The tunnel's DNS stand-in: answers each query with the query's bytes, QR set and a marker
// appended, or holds the queries until released. Counts what it received.
class TunnelDnsStandIn {
 public:
  explicit TunnelDnsStandIn(bool hold) : hold_(hold) {
    auto opened = platform::openBoundDatagramSocket({"127.0.0.1", 0});
    if (!opened) return;
    socket_ = *opened;
    endpoint_ = platform::datagramLocalEndpoint(socket_).value_or(DatagramEndpoint{});
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelDnsStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ != platform::kInvalidSocket) platform::closeSocket(socket_);
  }
  TunnelDnsStandIn(const TunnelDnsStandIn&) = delete;
  TunnelDnsStandIn& operator=(const TunnelDnsStandIn&) = delete;

  const DatagramEndpoint& endpoint() const { return endpoint_; }
  std::size_t received() {
    std::lock_guard lock(mu_);
    return queries_.size();
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Answers every held query and from now on answers at once.
  void release() {
    std::vector<platform::ReceivedDatagram> held;
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      held.swap(held_);
    }
    for (const auto& query : held) answer(query);
  }

  static std::string replyTo(const std::string& query) {
    std::string reply = query;
    reply[2] = static_cast<char>(reply[2] | 0x80);
    return reply + "tunnel-answer";
  }

 private:
  void serve() {
    while (!stop_) {
      auto got = platform::receiveDatagram(socket_, 4096, 20ms);
      if (!got || !*got) continue;
      std::unique_lock lock(mu_);
      queries_.push_back((*got)->data);
      if (hold_) {
        held_.push_back(std::move(**got));
        continue;
      }
      lock.unlock();
      answer(**got);
    }
  }
  void answer(const platform::ReceivedDatagram& query) {
    (void)platform::sendDatagram(socket_, replyTo(query.data), &query.sender);
  }

  std::mutex mu_;
  bool hold_;
  std::vector<std::string> queries_;
  std::vector<platform::ReceivedDatagram> held_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  DatagramEndpoint endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An application asking the responder.
class ResolverClient {
 public:
  explicit ResolverClient(const DatagramEndpoint& responder) {
    auto opened = platform::openConnectedDatagramSocket(responder, 1s);
    if (opened) socket_ = *opened;
  }
  ~ResolverClient() {
    if (socket_ != platform::kInvalidSocket) platform::closeSocket(socket_);
  }
  ResolverClient(const ResolverClient&) = delete;
  ResolverClient& operator=(const ResolverClient&) = delete;

  bool ok() const { return socket_ != platform::kInvalidSocket; }
  void send(const std::string& query) { ASSERT_TRUE(platform::sendDatagram(socket_, query, nullptr)); }
  // The next answer, or nullopt when none came within the limit.
  std::optional<std::string> answer(std::chrono::milliseconds limit = kAnswerWait) {
    auto got = platform::receiveDatagram(socket_, 4096, limit);
    if (!got || !*got) return std::nullopt;
    return (*got)->data;
  }
  std::optional<std::string> ask(const std::string& query, std::chrono::milliseconds limit = kAnswerWait) {
    send(query);
    return answer(limit);
  }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

class DnsResponderTest : public ::testing::Test {
 protected:
  void TearDown() override { StopLocalIPv6DNSResponder(); }

  // Starts the responder on a free [::1] port, forwarding to `upstream`; its address.
  DatagramEndpoint start(const DatagramEndpoint& upstream, std::chrono::milliseconds upstreamDeadline = 2s) {
    DnsResponderOptions options;
    options.listen = {"::1", 0};
    options.upstream = upstream;
    options.upstreamDeadline = upstreamDeadline;
    options.stopCheckInterval = 20ms;
    StartLocalIPv6DNSResponder(options);
    const auto status = localIPv6DNSResponderStatus();
    EXPECT_TRUE(status.has_value()) << "the responder is listening";
    return status ? status->local : DatagramEndpoint{};
  }
};

TEST_F(DnsResponderTest, AQueriesGoToTheTunnelDnsAndOthersAreAnsweredEmpty) {
  TunnelDnsStandIn tunnel(false);
  ResolverClient client(start(tunnel.endpoint()));
  ASSERT_TRUE(client.ok());

  const std::string aQuery = dnsQuery(0x0A0A, "www.example.test", 1, true);
  EXPECT_EQ(client.ask(aQuery), TunnelDnsStandIn::replyTo(aQuery)) << "relayed unchanged";
  EXPECT_EQ(tunnel.queries(), std::vector<std::string>{aQuery}) << "forwarded unchanged";

  struct Case {
    const char* what;
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"AAAA", dnsQuery(0x1111, "www.example.test", testing::kDnsTypeAaaaForTests),
       dnsHeader(0x1111, 0x81, 0x80, 1) + dnsQuestion("www.example.test", testing::kDnsTypeAaaaForTests)},
      {"AAAA with EDNS", dnsQuery(0x2222, "v6.example.test", testing::kDnsTypeAaaaForTests, true),
       dnsHeader(0x2222, 0x81, 0x80, 1) + dnsQuestion("v6.example.test", testing::kDnsTypeAaaaForTests)},
      {"MX", dnsQuery(0x3333, "mail.test", testing::kDnsTypeMxForTests),
       dnsHeader(0x3333, 0x81, 0x80, 1) + dnsQuestion("mail.test", testing::kDnsTypeMxForTests)},
      {"header only", dnsHeader(0x4444, 0x01, 0x00, 0), dnsHeader(0x4444, 0x81, 0x80, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(client.ask(c.query), c.expected) << c.what;
  EXPECT_EQ(tunnel.received(), 1u) << "only the A query reached the tunnel's DNS";
}

TEST_F(DnsResponderTest, JunkIsDroppedAndTheServerKeepsAnswering) {
  TunnelDnsStandIn tunnel(false);
  ResolverClient client(start(tunnel.endpoint()));
  ASSERT_TRUE(client.ok());
  for (const std::string& junk : {std::string("\x12\x34\x01", 3), std::string(11, '\xff'), std::string(1, '\0')}) {
    EXPECT_EQ(client.ask(junk, kSilenceWait), std::nullopt) << "shorter than a header: no answer";
  }
  // A question whose name runs past the end comes back whole as an empty answer.
  const std::string truncated = dnsHeader(0x5555, 0x01, 0x00, 1) + std::string("\x3f" "abc", 4);
  EXPECT_EQ(client.ask(truncated), dnsHeader(0x5555, 0x81, 0x80, 1) + std::string("\x3f" "abc", 4));
  // An A question cut short is not an A query: answered locally, never forwarded.
  EXPECT_TRUE(client.ask(dnsHeader(0x6666, 0x01, 0x00, 1) + std::string("\x01" "a\0\0\x01", 5)).has_value());
  const std::string aaaa = dnsQuery(0x7777, "after.test", testing::kDnsTypeAaaaForTests);
  EXPECT_EQ(client.ask(aaaa), dnsHeader(0x7777, 0x81, 0x80, 1) + dnsQuestion("after.test", 28));
  const std::string aQuery = dnsQuery(0x8888, "after.test", 1);
  EXPECT_EQ(client.ask(aQuery), TunnelDnsStandIn::replyTo(aQuery));
  EXPECT_EQ(tunnel.received(), 1u);
}

TEST_F(DnsResponderTest, AQueryGetsNoReplyWhenTheTunnelDnsIsUnreachable) {
  // A port where nothing listens: bound for a moment to learn a free one, then closed.
  DatagramEndpoint silent{"127.0.0.1", 0};
  {
    auto probe = platform::openBoundDatagramSocket(silent);
    ASSERT_TRUE(probe.has_value());
    silent = platform::datagramLocalEndpoint(*probe).value_or(silent);
    platform::closeSocket(*probe);
  }
  ResolverClient client(start(silent, 200ms));
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.ask(dnsQuery(0x0101, "down.test", 1), kSilenceWait + 200ms), std::nullopt);
  ASSERT_TRUE(waitForCondition([] { return localIPv6DNSResponderStatus()->handlersInFlight == 0; }));
  EXPECT_TRUE(client.ask(dnsQuery(0x0202, "down.test", 28)).has_value()) << "IPv6 questions are still answered";
}

TEST_F(DnsResponderTest, ABurstStaysWithinTheHandlerBoundAndTheServerRecovers) {
  TunnelDnsStandIn tunnel(true);
  ResolverClient client(start(tunnel.endpoint(), 30s));
  ASSERT_TRUE(client.ok());
  const std::size_t kBound = DnsResponderOptions{}.maxHandlersInFlight;
  const std::size_t kBurst = kBound + 6;
  for (std::size_t i = 0; i < kBurst; ++i) client.send(dnsQuery(static_cast<std::uint16_t>(i + 1), "burst.test", 1));
  ASSERT_TRUE(waitForCondition([&] { return localIPv6DNSResponderStatus()->datagramsDropped == kBurst - kBound; }))
      << "dropped: " << localIPv6DNSResponderStatus()->datagramsDropped;
  ASSERT_TRUE(waitForCondition([&] { return tunnel.received() == kBound; })) << tunnel.received();
  EXPECT_EQ(localIPv6DNSResponderStatus()->handlersInFlight, kBound);

  tunnel.release();
  std::size_t answered = 0;
  while (client.answer(kSilenceWait)) ++answered;
  EXPECT_EQ(answered, kBound) << "every handled query was answered";
  EXPECT_EQ(tunnel.received(), kBound) << "the dropped ones never reached the tunnel's DNS";
  ASSERT_TRUE(waitForCondition([] { return localIPv6DNSResponderStatus()->handlersInFlight == 0; }));

  const std::string later = dnsQuery(0xAAAA, "later.test", 1);
  EXPECT_EQ(client.ask(later), TunnelDnsStandIn::replyTo(later));
}

TEST_F(DnsResponderTest, StartAndStop) {
  TunnelDnsStandIn tunnel(false);
  const DatagramEndpoint first = start(tunnel.endpoint());
  ASSERT_NE(first.port, 0);
  EXPECT_EQ(first.ip, "::1");

  // Starting again while listening changes nothing.
  DnsResponderOptions other;
  other.listen = {"::1", 0};
  StartLocalIPv6DNSResponder(other);
  ASSERT_TRUE(localIPv6DNSResponderStatus().has_value());
  EXPECT_EQ(localIPv6DNSResponderStatus()->local, first);

  StopLocalIPv6DNSResponder();
  EXPECT_EQ(localIPv6DNSResponderStatus(), std::nullopt);
  StopLocalIPv6DNSResponder();  // stopping while stopped does nothing
  {
    ResolverClient client(first);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.ask(dnsQuery(1, "gone.test", 28), kSilenceWait), std::nullopt) << "nobody answers any more";
  }

  // A port another socket holds: the responder stays stopped, without a word.
  auto holder = platform::openBoundDatagramSocket({"::1", 0});
  ASSERT_TRUE(holder.has_value());
  DnsResponderOptions taken;
  taken.listen = platform::datagramLocalEndpoint(*holder).value();
  StartLocalIPv6DNSResponder(taken);
  EXPECT_EQ(localIPv6DNSResponderStatus(), std::nullopt);
  platform::closeSocket(*holder);

  // Started again it answers again.
  ResolverClient client(start(tunnel.endpoint()));
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client.ask(dnsQuery(2, "back.test", 28)).has_value());
}

TEST_F(DnsResponderTest, StopWhileAHandlerWaitsSendsNothingLater) {
  TunnelDnsStandIn tunnel(true);
  ResolverClient client(start(tunnel.endpoint(), 30s));
  ASSERT_TRUE(client.ok());
  client.send(dnsQuery(0x0303, "slow.test", 1));
  ASSERT_TRUE(waitForCondition([&] { return tunnel.received() == 1; }));
  StopLocalIPv6DNSResponder();
  tunnel.release();
  EXPECT_EQ(client.answer(kSilenceWait), std::nullopt) << "the stopped responder does not answer";
}

}  // namespace
}  // namespace tavrix
