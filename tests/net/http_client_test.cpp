// The HTTP client against real servers on loopback: the HTTPS service emulator, and the plain
// loopback server of the test support for what the emulator cannot play (plain HTTP, a proxy, a
// listener that never completes a connection).
#include "net/http_client.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "common/text.h"
#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testing::CannedResponse;
using testing::LoopbackHttpServer;
using testing::ScopedEnv;
using testing::ScopedSimHost;
using testing::ServiceEmulator;
using testing::StalledListener;

// A whole answer with a header of its own, sent as written.
CannedResponse httpReply(const std::string& body) {
  return testing::rawResponse("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nX-Served: yes\r\nConnection: close\r\n\r\n" + body);
}

HttpRequest get(const std::string& url, milliseconds total = milliseconds(5000)) {
  HttpRequest request;
  request.url = url;
  request.limits.total = total;
  return request;
}

class HttpClientTest : public ::testing::Test {
 protected:
  ScopedSimHost sim_;
  ServiceEmulator emulator_;
};

TEST(HttpClientPlainTest, PlainGetToLoopbackWithinAShortLimit) {
  LoopbackHttpServer server([](const std::string&) { return httpReply("plain body"); });
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(server.port()) + "/status?x=1", milliseconds(200));
  request.headers = {{"User-Agent", "Tavrix-Test/1"}, {"X-Empty", ""}};

  Result<HttpResponse> response = httpRequest(request);

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "plain body");
  EXPECT_EQ(response->header("x-served"), "yes") << "header names compare without letter case";
  EXPECT_EQ(response->header("missing"), std::nullopt);
  ASSERT_EQ(server.requestHeads().size(), 1u);
  const std::string head = server.requestHeads().front();
  EXPECT_THAT(head, HasSubstr("GET /status?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("User-Agent: Tavrix-Test/1\r\n"));
  EXPECT_THAT(head, HasSubstr("X-Empty:\r\n")) << "a header with an empty value is still sent";
}

TEST_F(HttpClientTest, AnswersWithStatusHeadersBodyAndProgress) {
  emulator_.putFile("sub/user-1", "vless://one\nvless://two\n");
  emulator_.putFile("sub/user-1.userinfo", "upload=1; download=2; total=3; expire=0");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  HttpRequest request = get("https://app.tavrix.test/sub/user-1");
  request.onProgress = [&](std::uint64_t received, std::uint64_t total) { progress.emplace_back(received, total); };

  Result<HttpResponse> response = httpRequest(request);

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "vless://one\nvless://two\n");
  EXPECT_EQ(response->header("subscription-userinfo"), "upload=1; download=2; total=3; expire=0");
  EXPECT_EQ(response->finalUrl, "https://app.tavrix.test/sub/user-1");
  EXPECT_EQ(response->redirects, 0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{24}, std::uint64_t{24}));
  const auto seen = emulator_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["sni"], "app.tavrix.test") << "TLS names the service host";
  EXPECT_EQ(seen[0]["headers"]["host"], "app.tavrix.test");
}

TEST_F(HttpClientTest, HeadReturnsHeadersWithoutBody) {
  HttpRequest request = get("https://app.tavrix.test/api/ping");
  request.method = "HEAD";
  Result<HttpResponse> response = httpRequest(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->header("date").has_value());
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(emulator_.requests().at(0)["method"], "HEAD");
}

struct PhaseCase {
  std::string name;
  nlohmann::json scenarios;
  HttpLimits limits;
  std::string expectedError;  // empty: the request succeeds
};

HttpLimits limits(int tls, int headers, int total) {
  HttpLimits l;
  l.dial = milliseconds(2000);
  l.tls = milliseconds(tls);
  l.headers = milliseconds(headers);
  l.total = milliseconds(total);
  return l;
}

TEST_F(HttpClientTest, EachPhaseLimitTripsWithItsOwnMessage) {
  emulator_.putFile("dl/slow.txt", "a body that comes late");
  const std::string at = "app.tavrix.test:443 (at 127.0.0.1:" + std::to_string(emulator_.port()) + ")";
  const nlohmann::json slowHandshake = {{"tls", {{"handshake_delay_ms", 1000}}}};
  const nlohmann::json slowHeaders = {{"paths", {{"/dl/slow.txt", {{"delay_headers_ms", 1000}}}}}};
  const nlohmann::json slowBody = {{"paths", {{"/dl/slow.txt", {{"delay_body_ms", 1000}}}}}};
  const nlohmann::json briefDelay = {{"paths", {{"/dl/slow.txt", {{"delay_headers_ms", 100}}}}}};
  const std::vector<PhaseCase> cases{
      {"TlsLimit", slowHandshake, limits(150, 0, 5000), "TLS handshake with " + at + " timed out after 150 ms"},
      {"TotalDuringTls", slowHandshake, limits(0, 0, 200),
       "timed out after 200 ms (limit for the whole request) during the TLS handshake"},
      {"HeadersLimit", slowHeaders, limits(2000, 150, 5000), "no response headers from " + at + " within 150 ms"},
      {"TotalWhileWaitingForHeaders", slowHeaders, limits(2000, 0, 250),
       "timed out after 250 ms (limit for the whole request) while waiting for the response headers"},
      {"TotalWhileReadingBody", slowBody, limits(2000, 150, 250),
       "timed out after 250 ms (limit for the whole request) while reading the body"},
      {"DelayWithinLimits", briefDelay, limits(2000, 2000, 5000), ""},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.setScenarios(c.scenarios);
    HttpRequest request = get("https://app.tavrix.test/dl/slow.txt");
    request.limits = c.limits;
    Result<HttpResponse> response = httpRequest(request);
    if (c.expectedError.empty()) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->status, 200);
    } else {
      ASSERT_FALSE(response) << "status " << response->status;
      EXPECT_THAT(response.error().message, HasSubstr(c.expectedError));
    }
  }
}

TEST(HttpClientPlainTest, ConnectLimitTripsWhenTheConnectionHangs) {
  StalledListener stalled;
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/", milliseconds(5000));
  request.limits.dial = milliseconds(150);
  Result<HttpResponse> response = httpRequest(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "connect to 127.0.0.1:" + std::to_string(stalled.port()) + " timed out after 150 ms");
}

struct SizeCase {
  std::string name;
  nlohmann::json scenario;
  bool useSink;
  bool fits;
};

TEST_F(HttpClientTest, BodiesOverTheCapAreRefusedAndNothingIsKept) {
  constexpr std::uint64_t kCap = 64 * 1024;
  const auto generated = [](std::uint64_t bytes, bool withLength) {
    return nlohmann::json{{"oversize_bytes", bytes}, {"content_length", withLength}};
  };
  const std::vector<SizeCase> cases{
      {"OverWithLength", generated(kCap + 1, true), false, false},
      {"OverWithoutLength", generated(4 * kCap, false), false, false},
      {"OverWithoutLengthIntoSink", generated(4 * kCap, false), true, false},
      {"ExactlyTheCap", generated(kCap, false), false, true},
      {"ExactlyTheCapIntoSink", generated(kCap, true), true, true},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.setScenarios({{"paths", {{"/dl/big", c.scenario}}}});
    std::uint64_t sunk = 0;
    HttpRequest request = get("https://app.tavrix.test/dl/big");
    request.limits.maxBody = kCap;
    if (c.useSink) {
      request.onBody = [&](std::string_view piece) -> Result<void> {
        sunk += piece.size();
        return ok();
      };
    }
    Result<HttpResponse> response = httpRequest(request);
    EXPECT_LE(sunk, kCap) << "no byte beyond the cap reaches the sink";
    if (c.fits) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(c.useSink ? sunk : response->body.size(), kCap);
      EXPECT_EQ(c.useSink, response->body.empty()) << "a sink takes the body instead of the response";
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message, "response too large (over 65536 bytes)");
    }
  }
}

TEST_F(HttpClientTest, SinkErrorStopsTheRequest) {
  emulator_.putFile("dl/file.bin", std::string(1000, 'a'));
  HttpRequest request = get("https://app.tavrix.test/dl/file.bin");
  request.onBody = [](std::string_view) -> Result<void> { return fail("disk full"); };
  Result<HttpResponse> response = httpRequest(request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("disk full"));
}

struct RedirectCase {
  std::string name;
  nlohmann::json scenario;  // for /dl/start
  int maxRedirects;
  long expectedStatus;        // when it succeeds
  int expectedRedirects;
  std::string expectedError;  // non-empty: it fails with this text
  std::size_t expectedReached;  // requests that reached the emulator
};

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWithinTheCountAndThePolicy) {
  emulator_.putFile("dl/target.txt", "the target");
  const std::vector<RedirectCase> cases{
      {"NotFollowedWithoutAllowance", {{"redirect", "/dl/target.txt"}}, 0, 302, 0, "", 1},
      {"RelativeTargetFollowed", {{"redirect", "/dl/target.txt"}, {"redirect_status", 301}}, 4, 200, 1, "", 2},
      {"ChainOfFourWithinFour", {{"redirect_chain", 4}}, 4, 404, 4, "", 5},
      {"ChainOfFiveOverFour", {{"redirect_chain", 5}}, 4, 0, 0, "too many redirects (more than 4)", 5},
      {"RefusedByPolicy", {{"redirect", "http://app.tavrix.test/dl/target.txt"}}, 4, 0, 0,
       "redirect to http://app.tavrix.test/dl/target.txt refused: plain HTTP", 1},
      {"NotHttpAtAll", {{"redirect", "file:///etc/passwd"}}, 4, 0, 0,
       "redirect to file:///etc/passwd refused: unsupported URL scheme", 1},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.setScenarios({{"paths", {{"/dl/start", c.scenario}}}});
    const std::size_t before = emulator_.requests().size();
    std::vector<std::string> vetted;
    HttpRequest request = get("https://app.tavrix.test/dl/start");
    request.limits.maxRedirects = c.maxRedirects;
    request.allowRedirect = [&](const std::string& url) -> Result<void> {
      vetted.push_back(url);
      if (startsWith(url, "http://")) return fail("plain HTTP");
      return ok();
    };
    Result<HttpResponse> response = httpRequest(request);
    EXPECT_EQ(emulator_.requests().size() - before, c.expectedReached) << "refused targets are never contacted";
    if (!c.expectedError.empty()) {
      ASSERT_FALSE(response) << "status " << response->status;
      EXPECT_THAT(response.error().message, HasSubstr(c.expectedError));
      continue;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.expectedStatus);
    EXPECT_EQ(response->redirects, c.expectedRedirects);
    EXPECT_EQ(vetted.size(), static_cast<std::size_t>(c.expectedRedirects)) << "every hop is vetted once";
    if (!vetted.empty()) {
      EXPECT_EQ(vetted.back(), response->finalUrl);
      EXPECT_TRUE(startsWith(vetted.back(), "https://app.tavrix.test/dl/")) << "targets are absolute: " << vetted.back();
    }
  }
}

TEST_F(HttpClientTest, CancellationStopsTheRequest) {
  emulator_.setScenarios({{"paths", {{"/api/ping", {{"delay_headers_ms", 5000}}}}}});

  // Cancelled while waiting for the answer.
  const CancelToken token = CancelToken::background().child();
  HttpRequest request = get("https://app.tavrix.test/api/ping", milliseconds(10000));
  request.cancel = token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(150));
    token.cancel();
  });
  Result<HttpResponse> response = httpRequest(request);
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "request to app.tavrix.test:443 cancelled (context canceled)");

  // A token's deadline ends it the same way.
  request.cancel = CancelToken::background().withTimeout(milliseconds(150));
  response = httpRequest(request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("cancelled (context deadline exceeded)"));

  // Cancelled before it starts: nothing is sent.
  const std::size_t before = emulator_.requests().size();
  const CancelToken ended = CancelToken::background().child();
  ended.cancel();
  request.cancel = ended;
  request.url = "https://app.tavrix.test/dl/other";
  response = httpRequest(request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("cancelled"));
  EXPECT_EQ(emulator_.requests().size(), before);
}

TEST_F(HttpClientTest, AddressOverridesKeepVerifyingTheHostName) {
  ScopedEnv blocked("TAVRIX_LOCAL_UNREACHABLE", "app.tavrix.test");

  Result<HttpResponse> byName = httpRequest(get("https://app.tavrix.test/api/ping"));
  ASSERT_FALSE(byName);
  EXPECT_THAT(byName.error().message, HasSubstr("could not resolve host app.tavrix.test"));

  HttpRequest direct = get("https://app.tavrix.test/api/ping");
  direct.connectIp = "127.0.0.1";
  Result<HttpResponse> viaIp = httpRequest(direct);
  ASSERT_TRUE(viaIp) << viaIp.error().message;
  EXPECT_EQ(viaIp->status, 200);

  HttpRequest fallback = get("https://app.tavrix.test/api/ping");
  fallback.fallbackIp = "127.0.0.1";
  Result<HttpResponse> viaFallback = httpRequest(fallback);
  ASSERT_TRUE(viaFallback) << viaFallback.error().message;

  const auto seen = emulator_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& entry : seen) {
    EXPECT_EQ(entry["sni"], "app.tavrix.test") << "TLS asks for the name, not the address";
    EXPECT_EQ(entry["headers"]["host"], "app.tavrix.test");
  }

  // The address does not stand in for the name: a name the certificate lacks is refused.
  HttpRequest otherName = get("https://other-name.test/api/ping");
  otherName.connectIp = "127.0.0.1";
  Result<HttpResponse> refused = httpRequest(otherName);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("certificate of other-name.test:443"));
  EXPECT_EQ(emulator_.requests().size(), 2u);
}

TEST_F(HttpClientTest, FallbackIsOnlyTriedWhenTheConnectionFailed) {
  // The emulator answers 503 by name: a real answer, so the fallback address is not tried.
  emulator_.setScenarios({{"paths", {{"/sub/u", {{"status", 503}}}}}});
  HttpRequest request = get("https://app.tavrix.test/sub/u");
  request.fallbackIp = "127.0.0.2";
  Result<HttpResponse> response = httpRequest(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(emulator_.requests().size(), 1u);

  // Neither way connects: both failures are reported.
  ScopedEnv blocked("TAVRIX_LOCAL_UNREACHABLE", "app.tavrix.test");
  StalledListener stalled;
  HttpRequest both = get("https://app.tavrix.test:" + std::to_string(stalled.port()) + "/sub/u");
  both.limits.dial = milliseconds(150);
  both.fallbackIp = "127.0.0.1";
  response = httpRequest(both);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("could not resolve host app.tavrix.test"));
  EXPECT_THAT(response.error().message, HasSubstr("at the fallback address 127.0.0.1: connect to app.tavrix.test:" +
                                                  std::to_string(stalled.port())));
}

TEST_F(HttpClientTest, CertificateForAnotherNameIsRefused) {
  emulator_.setScenarios({{"tls", {{"certificate", "wrong-name"}}}});
  Result<HttpResponse> response = httpRequest(get("https://app.tavrix.test/api/ping"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("certificate of app.tavrix.test:443"));
  EXPECT_THAT(response.error().message, HasSubstr("not accepted"));
  EXPECT_TRUE(emulator_.requests().empty()) << "no request is sent over an unverified connection";

  emulator_.setScenarios(nlohmann::json::object());
  EXPECT_TRUE(httpRequest(get("https://app.tavrix.test/api/ping"))) << "the right certificate is accepted";
}

TEST_F(HttpClientTest, UntrustedAuthorityIsRefused) {
  // Certificates of another authority: the emulator's own is then unknown.
  testing::TempDir other;
  testing::makeTestCertificates(other.path());
  ScopedEnv trust("TAVRIX_SERVICE_CA", (other.path() / "ca.pem").string());
  Result<HttpResponse> response = httpRequest(get("https://app.tavrix.test/api/ping"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("app.tavrix.test:443"));
  EXPECT_TRUE(emulator_.requests().empty());
}

TEST_F(HttpClientTest, SocketHookSeesEverySocketAndCanStopIt) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    std::vector<int> sockets;
    HttpRequest request = get("https://app.tavrix.test/api/ping");
    request.prepareSocket = [&](platform::SocketHandle fd, int family) {
      EXPECT_EQ(family, AF_INET) << "loopback over IPv4";
      sockets.push_back(static_cast<int>(fd));
      int type = 0;
      socklen_t length = sizeof type;
      EXPECT_EQ(::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length), 0) << "a real socket";
      EXPECT_EQ(type, SOCK_STREAM);
      return allow;
    };
    Result<HttpResponse> response = httpRequest(request);
    EXPECT_EQ(sockets.size(), 1u);
    if (allow) {
      ASSERT_TRUE(response) << response.error().message;
    } else {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error().message, HasSubstr("binding to the network interface failed"));
    }
  }
  EXPECT_EQ(emulator_.requests().size(), 1u);
}

TEST(HttpClientPlainTest, ProxyCarriesTheRequestWhenNamed) {
  LoopbackHttpServer proxy([](const std::string&) { return httpReply("through the proxy"); });
  HttpRequest request = get("http://target.test:8080/check", milliseconds(2000));
  request.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());

  Result<HttpResponse> response = httpRequest(request);

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "through the proxy");
  ASSERT_EQ(proxy.requestHeads().size(), 1u);
  EXPECT_THAT(proxy.requestHeads()[0], HasSubstr("GET http://target.test:8080/check HTTP/1.1\r\n"))
      << "the proxy gets the absolute address and resolves the name itself";

  request.connectIp = "127.0.0.1";
  Result<HttpResponse> mixed = httpRequest(request);
  ASSERT_FALSE(mixed);
  EXPECT_THAT(mixed.error().message, HasSubstr("proxy"));
}

TEST(HttpClientPlainTest, EnvironmentProxyIsIgnored) {
  LoopbackHttpServer proxy([](const std::string&) { return httpReply("proxy"); });
  LoopbackHttpServer origin([](const std::string&) { return httpReply("origin"); });
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv lower("http_proxy", proxyUrl);
  ScopedEnv upper("HTTPS_PROXY", proxyUrl);
  ScopedEnv all("ALL_PROXY", proxyUrl);
  Result<HttpResponse> response = httpRequest(get("http://127.0.0.1:" + std::to_string(origin.port()) + "/"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "origin");
  EXPECT_TRUE(proxy.requestHeads().empty());
}

TEST(HttpClientPlainTest, LocalBuildNeverLeavesLoopback) {
  struct Case {
    HttpRequest request;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({get("https://192.0.2.1/"), "address 192.0.2.1 is not on this machine"});
  cases.push_back({get("https://example.com/"), "could not resolve host example.com"});
  HttpRequest viaIp = get("https://app.tavrix.test/");
  viaIp.connectIp = "198.51.100.7";
  cases.push_back({viaIp, "address 198.51.100.7 is not on this machine"});
  HttpRequest viaProxy = get("http://target.test/");
  viaProxy.proxy = "http://203.0.113.5:8080";
  cases.push_back({viaProxy, "address 203.0.113.5 is not on this machine"});
  cases.push_back({get("ftp://127.0.0.1/"), "unsupported URL scheme \"ftp\""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.url);
    Result<HttpResponse> response = httpRequest(c.request);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message, HasSubstr(c.expected));
  }
}

TEST_F(HttpClientTest, MalformedAnswersAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"garbage", "malformed answer from app.tavrix.test:443"},
      {"bad_status", "malformed answer from app.tavrix.test:443"},
      {"empty", "malformed answer from app.tavrix.test:443"},
      {"truncated", "the body from app.tavrix.test:443"},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(kind);
    emulator_.setScenarios({{"paths", {{"/sub/x", {{"malformed", kind}}}}}});
    Result<HttpResponse> response = httpRequest(get("https://app.tavrix.test/sub/x"));
    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_THAT(response.error().message, HasSubstr(expected));
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  emulator_.putFile("dl/a.txt", "alpha");
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      Result<HttpResponse> response = httpRequest(get("https://app.tavrix.test/dl/a.txt"));
      if (response && response->body == "alpha") ++succeeded;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 6);
}

}  // namespace
}  // namespace tavrix

namespace tavrix {
namespace {
// Schannel (the Windows build's TLS) fails a handshake whose revocation servers cannot be reached
// unless the request asks for best effort; every verifying request sets these bits.
TEST(HttpClientTlsOptionsTest, VerifyingRequestsCheckRevocationOnlyBestEffort) {
  EXPECT_NE(verifyingTlsOptions() & CURLSSLOPT_REVOKE_BEST_EFFORT, 0);
  EXPECT_EQ(verifyingTlsOptions() & CURLSSLOPT_NO_REVOKE, 0) << "revocation checks stay on";
}
}  // namespace
}  // namespace tavrix
