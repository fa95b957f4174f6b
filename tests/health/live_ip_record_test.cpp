// The live-IP rules without the network: freshness of the cache, which answers are accepted, how
// each source's answer becomes the record, and the placeholders.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"
#include "health/live_ip.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

LiveIpContext directContext() { return LiveIpContext{}; }

// Connected to a server that names its own country and city.
LiveIpContext tunnelContext() {
  LiveIpContext context;
  context.connected = true;
  context.serverAddress = "198.51.100.20";
  context.serverCountry = "Нидерланды";
  context.serverCity = "Амстердам";
  return context;
}

// Connected to a server that names neither (index 0, an address of no node).
LiveIpContext bareTunnelContext(std::int64_t index = 0, std::string address = "203.0.113.40") {
  LiveIpContext context;
  context.connected = true;
  context.serverIndex = index;
  context.serverAddress = std::move(address);
  return context;
}

Json echoARecord(const std::string& ip, const std::string& country, const std::string& city, const std::string& isp,
                 bool vpn, const std::string& location) {
  return Json{{"ip", ip}, {"country", country}, {"city", city}, {"location", location}, {"isp", isp}, {"isVpn", vpn}};
}

Json traceRecord(const std::string& ip, const std::string& country, const std::string& city, bool vpn,
                 const std::string& location) {
  return Json{{"ip", ip}, {"country", country}, {"city", city}, {"location", location}, {"isVpn", vpn}};
}

enum class Source { EchoA, EchoB, Trace };

std::optional<Json> recordOf(Source source, const std::string& body, const LiveIpContext& context) {
  switch (source) {
    case Source::EchoA:
      return liveIpFromEchoA(body, context);
    case Source::EchoB:
      return liveIpFromEchoB(body, context);
    case Source::Trace:
      break;
  }
  return liveIpFromTrace(body, context);
}

std::string echoABody(const std::string& ip, const std::string& country, const std::string& city = "Франкфурт") {
  return Json{{"success", true}, {"ip", ip}, {"country", country}, {"city", city}, {"connection", {{"isp", "Hetzner"}}}}
      .dump();
}

std::string echoBBody(const std::string& ip, const std::string& code, const std::string& city = "Frankfurt am Main") {
  return Json{{"ip", ip}, {"country", code}, {"city", city}, {"org", "AS24940 Hetzner"}}.dump();
}

std::string traceBody(const std::string& ip, const std::string& loc) {
  return "fl=29f1\nh=www.example.test\nip=" + ip + "\nts=1.0\nvisit_scheme=https\nloc=" + loc + "\ntls=TLSv1.3\n";
}

TEST(LiveIpRecord, EachSourceAnswerBecomesItsRecordOrIsRefused) {
  const Json none = nullptr;
  struct Case {
    const char* what;
    Source source;
    std::string body;
    LiveIpContext context;
    Json expected;  // null: the answer is not used
  } cases[] = {
      // IP-echo A
      {"A direct", Source::EchoA, echoABody(" 203.0.113.77 ", "Германия"), directContext(),
       echoARecord("203.0.113.77", "Германия", "Франкфурт", "Hetzner", false, "Франкфурт, Германия")},
      {"A without success", Source::EchoA, R"({"ip":"203.0.113.77","country":"Германия"})", directContext(), none},
      {"A refusing", Source::EchoA, R"({"success":false,"ip":"203.0.113.77"})", directContext(), none},
      {"A success as text", Source::EchoA, R"({"success":"true","ip":"203.0.113.77"})", directContext(), none},
      {"A not JSON", Source::EchoA, "<html>rate limited</html>", directContext(), none},
      {"A empty address", Source::EchoA, echoABody("  ", "Германия"), directContext(), none},
      {"A loopback", Source::EchoA, echoABody("127.0.0.1", "Германия"), directContext(), none},
      {"A no address at all", Source::EchoA, echoABody("unknown", "Германия"), directContext(), none},
      {"A the server's address while connected", Source::EchoA, echoABody("198.51.100.20", "Нидерланды"),
       tunnelContext(), none},
      {"A the server's address while direct", Source::EchoA, echoABody("198.51.100.20", "Нидерланды"),
       LiveIpContext{.serverAddress = "198.51.100.20"},
       echoARecord("198.51.100.20", "Нидерланды", "Франкфурт", "Hetzner", false, "Франкфурт, Нидерланды")},
      {"A Russia while connected", Source::EchoA, echoABody("203.0.113.77", "Россия"), tunnelContext(), none},
      {"A Russia while direct", Source::EchoA, echoABody("95.24.0.1", "Россия", "Москва"), directContext(),
       echoARecord("95.24.0.1", "Россия", "Москва", "Hetzner", false, "Москва, Россия")},
      {"A blanks filled from the server while connected", Source::EchoA, echoABody("203.0.113.77", "", ""),
       tunnelContext(),
       echoARecord("203.0.113.77", "Нидерланды", "Амстердам", "Hetzner", true, "Амстердам, Нидерланды")},
      {"A blanks kept while direct", Source::EchoA, echoABody("203.0.113.77", "", ""), directContext(),
       echoARecord("203.0.113.77", "", "", "Hetzner", false, "")},
      {"A IPv6", Source::EchoA, echoABody("2001:db8::7", "Германия"), tunnelContext(),
       echoARecord("2001:db8::7", "Германия", "Франкфурт", "Hetzner", true, "Франкфурт, Германия")},
      // IP-echo B
      {"B Germany", Source::EchoB, echoBBody("203.0.113.77", "DE"), tunnelContext(),
       echoARecord("203.0.113.77", "Германия", "Frankfurt am Main", "AS24940 Hetzner", true,
                   "Frankfurt am Main, Германия")},
      {"B Netherlands", Source::EchoB, echoBBody("203.0.113.78", "NL", ""), directContext(),
       echoARecord("203.0.113.78", "Нидерланды", "", "AS24940 Hetzner", false, "Нидерланды")},
      {"B other code as given", Source::EchoB, echoBBody("203.0.113.79", "US", "Ashburn"), tunnelContext(),
       echoARecord("203.0.113.79", "US", "Ashburn", "AS24940 Hetzner", true, "Ashburn, US")},
      {"B RU while direct", Source::EchoB, echoBBody("95.24.0.1", "RU", "Moscow"), directContext(),
       echoARecord("95.24.0.1", "Россия", "Moscow", "AS24940 Hetzner", false, "Moscow, Россия")},
      {"B RU while connected", Source::EchoB, echoBBody("203.0.113.77", "RU"), tunnelContext(), none},
      {"B ru while connected", Source::EchoB, echoBBody("203.0.113.77", " ru "), tunnelContext(), none},
      {"B the server's address while connected", Source::EchoB, echoBBody("198.51.100.20", "NL"), tunnelContext(),
       none},
      {"B loopback", Source::EchoB, echoBBody("127.0.0.9", "DE"), directContext(), none},
      {"B not an object", Source::EchoB, "[1,2]", directContext(), none},
      // The trace page
      {"trace direct is Russia without a city", Source::Trace, traceBody("95.24.0.1", "DE"), directContext(),
       traceRecord("95.24.0.1", "Россия", "", false, "Россия")},
      {"trace NL while connected", Source::Trace, traceBody("203.0.113.77", "NL"), bareTunnelContext(),
       traceRecord("203.0.113.77", "Нидерланды", "Франкфурт", true, "Франкфурт, Нидерланды")},
      {"trace DE with the server's city", Source::Trace, traceBody("203.0.113.77", "DE"), tunnelContext(),
       traceRecord("203.0.113.77", "Германия", "Амстердам", true, "Амстердам, Германия")},
      {"trace other code: the server's country", Source::Trace, traceBody("203.0.113.77", "US"), tunnelContext(),
       traceRecord("203.0.113.77", "Нидерланды", "Амстердам", true, "Амстердам, Нидерланды")},
      {"trace other code, bare server", Source::Trace, traceBody("203.0.113.77", "FI"), bareTunnelContext(),
       traceRecord("203.0.113.77", "Германия", "Франкфурт", true, "Франкфурт, Германия")},
      {"trace RU while connected", Source::Trace, traceBody("203.0.113.77", "RU"), tunnelContext(), none},
      {"trace CRLF lines", Source::Trace, "ip=203.0.113.77\r\nloc=NL\r\n", tunnelContext(),
       traceRecord("203.0.113.77", "Нидерланды", "Амстердам", true, "Амстердам, Нидерланды")},
      {"trace without ip", Source::Trace, "fl=1\nloc=DE\n", directContext(), none},
      {"trace ip beyond the first 4096 bytes", Source::Trace, std::string(4096, 'x') + "\nip=203.0.113.77\n",
       directContext(), none},
      {"trace the server's address", Source::Trace, traceBody("198.51.100.20", "NL"), tunnelContext(), none},
  };
  for (const Case& c : cases) {
    const std::optional<Json> record = recordOf(c.source, c.body, c.context);
    if (c.expected.is_null()) {
      EXPECT_FALSE(record.has_value()) << c.what << ": " << record.value_or(Json()).dump();
    } else {
      EXPECT_EQ(record.value_or(Json()), c.expected) << c.what;
    }
  }
}

TEST(LiveIpRecord, RussiaIsRecognisedByNameOrCode) {
  for (const char* russia : {"Россия", " РОССИЯ ", "Russia", "RUSSIA", "ru", "RU"}) {
    EXPECT_TRUE(countsAsRussia(russia)) << russia;
  }
  for (const char* other : {"", "Rus", "Беларусь", "Russian Federation", "DE"}) {
    EXPECT_FALSE(countsAsRussia(other)) << other;
  }
}

TEST(LiveIpRecord, OnlyARealAnswerOfTheCurrentStateUnderEightSecondsIsFresh) {
  const system_clock::time_point now = system_clock::time_point{} + 1'000'000s;
  const Json direct = {{"ip", "203.0.113.77"}, {"isVpn", false}};
  const Json viaTunnel = {{"ip", "203.0.113.77"}, {"isVpn", true}};
  struct Case {
    const char* what;
    Json record;
    system_clock::time_point checkedAt;
    bool connected;
    bool fresh;
  } cases[] = {
      {"just taken", direct, now, false, true},
      {"7.9 s old", direct, now - 7900ms, false, true},
      {"8 s old", direct, now - 8s, false, false},
      {"stamped in the future", direct, now + 1s, false, false},
      {"never stamped", direct, system_clock::time_point{}, false, false},
      {"taken through the tunnel, now direct", viaTunnel, now, false, false},
      {"taken through the tunnel, still connected", viaTunnel, now - 1s, true, true},
      {"taken directly, now connected", direct, now, true, false},
      {"checking placeholder", {{"ip", "Определяется..."}, {"isVpn", false}}, now, false, false},
      {"protected placeholder", {{"ip", "Защищено"}, {"isVpn", true}}, now, true, false},
      {"empty address", {{"ip", ""}, {"isVpn", false}}, now, false, false},
      {"no isVpn", {{"ip", "203.0.113.77"}}, now, false, false},
      {"empty cache", Json::object(), now, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFreshLiveIP(c.record, c.checkedAt, c.connected, now), c.fresh) << c.what;
  }
}

TEST(LiveIpRecord, PlaceholdersWhileDirect) {
  EXPECT_EQ(liveIpCheckingPlaceholder(directContext()),
            (Json{{"ip", "—"}, {"country", "—"}, {"city", ""}, {"location", "Прямое подключение"}, {"isVpn", false},
                  {"refreshing", true}}));
  EXPECT_EQ(liveIpUnansweredPlaceholder(directContext()),
            (Json{{"ip", "Определяется..."}, {"country", "Россия"}, {"city", ""}, {"location", "Прямое подключение"},
                  {"isVpn", false}}));
}

// While connected both placeholders name the server's place; a missing city is guessed from the
// server's index and address (local profile: dramon 127.2.0.1, kyravel 127.0.3.1).
TEST(LiveIpRecord, PlaceholdersWhileConnectedNameTheServersPlace) {
  LiveIpContext usa = bareTunnelContext();
  usa.serverCountry = "США";
  struct Case {
    const char* what;
    LiveIpContext context;
    const char* country;
    const char* city;
  } cases[] = {
      {"the server's own place", tunnelContext(), "Нидерланды", "Амстердам"},
      {"index 1", bareTunnelContext(1), "Германия", "Фалькенштайн"},
      {"dramon by name", bareTunnelContext(0, "Dramon.tavrix.test"), "Германия", "Фалькенштайн"},
      {"dramon by two octets", bareTunnelContext(0, "127.2.9.9"), "Германия", "Фалькенштайн"},
      {"index 2", bareTunnelContext(2), "Нидерланды", "Амстердам"},
      {"kyravel by name", bareTunnelContext(0, "kyravel.tavrix.test"), "Нидерланды", "Амстердам"},
      {"kyravel by three octets", bareTunnelContext(0, "127.0.3.77"), "Нидерланды", "Амстердам"},
      {"anything else", bareTunnelContext(4, "203.0.113.40"), "Германия", "Франкфурт"},
      {"a country without a city", usa, "США", "Франкфурт"},
  };
  for (const Case& c : cases) {
    const std::string location = std::string(c.city) + ", " + c.country;
    EXPECT_EQ(liveIpCheckingPlaceholder(c.context),
              (Json{{"ip", "Определяется..."}, {"country", c.country}, {"city", c.city}, {"location", location},
                    {"isVpn", true}, {"refreshing", true}}))
        << c.what;
    EXPECT_EQ(liveIpUnansweredPlaceholder(c.context),
              (Json{{"ip", "Защищено"}, {"country", c.country}, {"city", c.city}, {"location", location},
                    {"isVpn", true}}))
        << c.what;
  }
}

}  // namespace
}  // namespace tavrix
