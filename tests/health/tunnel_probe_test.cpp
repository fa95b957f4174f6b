// The tunnel check through a stand-in for the core's HTTP inbound: which answers count, and that
// one answer of two is enough.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "health/tunnel_probe.h"
#include "support/loopback_http.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;

// The inbound answers "/up/..." with `up` and anything else with `other`.
struct TunnelCheckCase {
  const char* label;
  CannedResponse up;
  CannedResponse other;
  std::vector<std::string> paths;
  bool answered;
};

TEST(TunnelProbe, CountsA204Or200FromAnyCheck) {
  const CannedResponse noContent{204, ""};
  const CannedResponse serverError{500, "down"};
  const std::vector<TunnelCheckCase> cases = {
      {"204", noContent, serverError, {"/up/generate_204"}, true},
      {"200", {200, "ok"}, serverError, {"/up/generate_204"}, true},
      {"a redirect (a captive portal's answer)", rawResponse("HTTP/1.1 302 Found\r\nLocation: http://portal.test/\r\n"
                                                             "Content-Length: 0\r\nConnection: close\r\n\r\n"),
       serverError, {"/up/generate_204"}, false},
      {"500", serverError, serverError, {"/up/generate_204"}, false},
      {"a reset instead of an answer", rawResponse(""), serverError, {"/up/generate_204"}, false},
      {"one check of two answers", noContent, serverError, {"/down/generate_204", "/up/generate_204"}, true},
      {"neither of two answers", serverError, serverError, {"/down/generate_204", "/other/generate_204"}, false},
  };
  for (const TunnelCheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackHttpServer inbound([&c](const std::string& head) {
      return head.find(" http://check.test/up/") != std::string::npos ? c.up : c.other;
    });
    TunnelChecks checks;
    for (const std::string& path : c.paths) checks.urls.push_back("http://check.test" + path);
    checks.proxy = "http://127.0.0.1:" + std::to_string(inbound.port());
    checks.limit = 5s;
    EXPECT_EQ(probeTunnel(checks, CancelToken::background()), c.answered);
    // The checks went to the inbound as proxy requests, without keep-alive. When one check answers,
    // the others may be cancelled before their request is written: then only the answered one is
    // looked at.
    const std::vector<std::string> heads = inbound.requestHeads();
    const bool othersMayBeCancelled = c.answered && c.paths.size() > 1;
    std::vector<std::string> checked;
    for (const std::string& head : heads) {
      if (!othersMayBeCancelled || head.find(" http://check.test/up/") != std::string::npos) checked.push_back(head);
    }
    if (othersMayBeCancelled) {
      ASSERT_EQ(checked.size(), 1u);
    } else {
      ASSERT_EQ(checked.size(), c.paths.size());
    }
    for (const std::string& head : checked) {
      EXPECT_NE(head.find("GET http://check.test/"), std::string::npos) << head;
      EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    }
  }
}

TEST(TunnelProbe, NothingListeningOrACancelledCallerIsADeadTunnel) {
  TunnelChecks checks;
  checks.urls = {"http://check.test/generate_204"};
  checks.proxy = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
  checks.limit = 5s;
  EXPECT_FALSE(probeTunnel(checks, CancelToken::background()));

  LoopbackHttpServer inbound([](const std::string&) { return CannedResponse{204, ""}; });
  checks.proxy = "http://127.0.0.1:" + std::to_string(inbound.port());
  const CancelToken cancelled = CancelToken::background().child();
  cancelled.cancel();
  EXPECT_FALSE(probeTunnel(checks, cancelled));
}

}  // namespace
}  // namespace tavrix::testing
