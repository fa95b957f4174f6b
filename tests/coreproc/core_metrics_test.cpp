// The client's reading of the core's metrics document, and the request that fetches it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "manager/core_process.h"
#include "support/loopback_http.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

struct ReadingCase {
  const char* label;
  const char* document;
  TrafficReading expected;
};

TEST(CoreMetricsReading, OutboundsFirstThenTunInboundElseZero) {
  const ReadingCase cases[] = {
      {"proxy and direct are summed",
       R"({"stats":{"outbound":{"proxy":{"downlink":1000,"uplink":200},"direct":{"downlink":30,"uplink":4},
           "block":{"downlink":7,"uplink":7}},"inbound":{"tun":{"downlink":99999,"uplink":99999}}}})",
       {1030, 204}},
      {"proxy alone; a missing counter counts 0",
       R"({"stats":{"outbound":{"proxy":{"downlink":5}},"inbound":{"tun":{"downlink":1,"uplink":1}}}})", {5, 0}},
      {"direct alone wins over tun", R"({"stats":{"outbound":{"direct":{"downlink":0,"uplink":0}},
           "inbound":{"tun":{"downlink":8,"uplink":9}}}})", {0, 0}},
      {"tun inbound when no proxy or direct outbound",
       R"({"stats":{"outbound":{"block":{"downlink":3,"uplink":3}},"inbound":{"tun":{"downlink":8,"uplink":9},
           "socks-in":{"downlink":50,"uplink":50}}}})", {8, 9}},
      {"nothing that counts", R"({"stats":{"outbound":{"block":{"downlink":3}},"inbound":{"socks-in":{"uplink":4}}}})",
       {0, 0}},
      {"other members are ignored",
       R"({"memstats":{"Alloc":123},"cmdline":["xray"],"stats":{"outbound":{"proxy":{"downlink":7,"uplink":8,
           "extra":"x"}}}})", {7, 8}},
      {"counters beyond 32 bits", R"({"stats":{"outbound":{"proxy":{"downlink":6000000000,"uplink":4294967296}}}})",
       {6000000000ULL, 4294967296ULL}},
      {"no stats", R"({"cmdline":["xray"]})", {0, 0}},
      {"stats null", R"({"stats":null})", {0, 0}},
      {"not JSON", "<html>busy</html>", {0, 0}},
      {"empty body", "", {0, 0}},
      {"not an object", "[1,2]", {0, 0}},
      {"stats of the wrong type", R"({"stats":"none"})", {0, 0}},
      {"a counter as text", R"({"stats":{"outbound":{"proxy":{"downlink":"12","uplink":3}}}})", {0, 0}},
      {"a negative counter", R"({"stats":{"outbound":{"proxy":{"downlink":-1,"uplink":3}}}})", {0, 0}},
      {"a fractional counter", R"({"stats":{"outbound":{"proxy":{"downlink":1.5,"uplink":3}}}})", {0, 0}},
      {"a broken entry of an unread tag spoils the document",
       R"({"stats":{"outbound":{"proxy":{"downlink":10,"uplink":3},"other":{"downlink":true}}}})", {0, 0}},
      {"a tag that is not an object", R"({"stats":{"outbound":{"proxy":5}}})", {0, 0}},
      {"inbound of the wrong type", R"({"stats":{"outbound":{"proxy":{"downlink":1}},"inbound":[]}})", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TrafficReading reading = readCoreTraffic(c.document);
    EXPECT_EQ(reading.down, c.expected.down);
    EXPECT_EQ(reading.up, c.expected.up);
  }
}

// The request itself, against a stand-in metrics listener on the core's fixed port.
struct QueryCase {
  const char* label;
  testing::CannedResponse response;
  TrafficReading expected;
};

TEST(CoreMetricsQuery, ReadsTheEndpointWithinItsLimitAndAnyFailureReadsZero) {
  const std::string document = R"({"stats":{"outbound":{"proxy":{"downlink":4096,"uplink":512}}}})";
  const QueryCase cases[] = {
      {"a prompt answer", {200, document, 0ms}, {4096, 512}},
      {"an answer after the 200 ms limit", {200, document, 1500ms}, {0, 0}},
      {"an error status with the document", {500, document, 0ms}, {0, 0}},
      {"a broken document", {200, R"({"stats":)", 0ms}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LoopbackHttpServer metrics(kCoreMetricsPort, [&](const std::string&) { return c.response; });
    EXPECT_EQ(QueryXrayMetrics(), c.expected);
    EXPECT_EQ(metrics.requestLines(), std::vector<std::string>{"GET /debug/vars HTTP/1.1"});
  }
}

TEST(CoreMetricsQuery, NoListenerReadsZero) {
  ASSERT_FALSE(testing::acceptsConnections(kCoreMetricsPort)) << "something else listens on the metrics port";
  EXPECT_EQ(QueryXrayMetrics(), (TrafficReading{0, 0}));
}

}  // namespace
}  // namespace tavrix
