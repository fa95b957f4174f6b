// The stand-in core's translation of the client's document for v2ray 4.34 and of v2ray's
// counters into the metrics document.
#include "standin_core/adapt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "platform/files.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace tavrix::standin {
namespace {

using ::testing::HasSubstr;

// Everything of the client's document that v2ray 4.34 lacks or refuses, in one document.
Json clientShapedDocument() {
  return parseJson(R"({
    "log": {"loglevel": "warning"},
    "inbounds": [
      {"tag": "socks-in", "protocol": "mixed", "listen": "127.0.0.1", "port": 18808,
       "settings": {"auth": "noauth", "udp": true},
       "sniffing": {"enabled": true, "destOverride": ["http", "tls"], "routeOnly": true}},
      {"tag": "http-in", "protocol": "http", "listen": "127.0.0.1", "port": 18809,
       "sniffing": {"enabled": false, "destOverride": ["http", "tls"], "routeOnly": true}},
      {"tag": "tun", "protocol": "tun", "settings": {"name": "tavrix_tun", "mtu": 1500, "gateway": ["10.255.199.1/30"]},
       "sniffing": {"enabled": true, "domainsExcluded": ["a.example", "b.example"]}}
    ],
    "stats": {},
    "metrics": {"listen": "127.0.0.1:18810"},
    "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
    "dns": {"tag": "dns-module", "queryStrategy": "UseIPv4", "enableParallelQuery": true,
            "hosts": {"dns.google": ["127.0.0.8", "127.0.0.9"], "one.test": "127.0.0.3", "none.test": []},
            "servers": [{"address": "127.0.0.1", "port": 53, "domains": ["domain:ru"], "skipFallback": false,
                         "queryStrategy": "UseIPv4", "tag": "dns-direct"}]},
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "process": ["rustdesk.exe"], "outboundTag": "direct"},
      {"type": "field", "process": ["telegram.exe"], "domain": ["domain:t.me"], "outboundTag": "proxy"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]},
    "outbounds": [
      {"tag": "proxy", "protocol": "vless", "sendThrough": "192.0.2.10",
       "settings": {"vnext": [{"address": "127.0.0.1", "port": 443,
                               "users": [{"id": "6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "encryption": "none",
                                          "flow": "xtls-rprx-vision"}]}]},
       "streamSettings": {"network": "tcp", "security": "reality",
                          "realitySettings": {"serverName": "vpn.test", "publicKey": "k", "shortId": "ab",
                                              "spiderX": "/", "fingerprint": "edge"},
                          "sockopt": {"tcpFastOpen": true, "interface": "Ethernet", "dialerProxy": "fragment"}},
       "mux": {"enabled": false}},
      {"tag": "direct", "protocol": "freedom", "sendThrough": "127.0.0.1", "settings": {"domainStrategy": "AsIs"}},
      {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "none"}}},
      {"tag": "dns-out", "protocol": "dns", "settings": {"network": "tcp,udp", "nonIPQuery": "reject"}},
      {"tag": "fragment", "protocol": "freedom", "streamSettings": {"sockopt": {"interface": "Ethernet"}},
       "settings": {"fragment": {"packets": "tlshello", "length": "15-45", "interval": "1-4"}}}
    ]})")
      .value();
}

AdaptOptions testOptions() {
  AdaptOptions options;
  options.apiPort = 23456;
  options.isLocalAddress = [](const std::string& address) { return address == "127.0.0.1"; };
  return options;
}

Json adapted() { return adaptForV2ray(clientShapedDocument(), testOptions()).value().document; }

TEST(StandinAdapt, InboundsBecomeWhatV2rayHasAndTheStatisticsApiComesFirst) {
  const Json doc = adapted();
  const Json& inbounds = doc["inbounds"];
  ASSERT_EQ(inbounds.size(), 3u) << inbounds.dump();
  EXPECT_EQ(inbounds[0], (Json{{"tag", "standin-api"},
                               {"listen", "127.0.0.1"},
                               {"port", 23456},
                               {"protocol", "dokodemo-door"},
                               {"settings", {{"address", "127.0.0.1"}}}}));
  EXPECT_EQ(inbounds[1]["tag"], "socks-in");
  EXPECT_EQ(inbounds[1]["protocol"], "socks");
  EXPECT_EQ(inbounds[1]["settings"], (Json{{"auth", "noauth"}, {"udp", true}}));
  EXPECT_EQ(inbounds[1]["port"], 18808);
  EXPECT_EQ(inbounds[2]["tag"], "http-in");
  EXPECT_EQ(inbounds[2]["protocol"], "http");

  EXPECT_EQ(doc["api"], (Json{{"tag", "standin-api"}, {"services", {"StatsService"}}}));
  EXPECT_EQ(doc["stats"], Json::object());
  EXPECT_FALSE(doc.contains("metrics"));
  EXPECT_EQ(doc["policy"], clientShapedDocument()["policy"]) << "counting stays as the client asked";
}

TEST(StandinAdapt, MixedInboundWithoutSettingsGetsUdp) {
  const Json doc = adaptForV2ray(Json{{"inbounds", {{{"tag", "m"}, {"protocol", "mixed"}, {"port", 1}}}}},
                                 testOptions())
                       .value()
                       .document;
  EXPECT_EQ(doc["inbounds"][1]["settings"], (Json{{"udp", true}}));
}

TEST(StandinAdapt, RealityBecomesTlsToTheSameNameAndForeignBindingsGo) {
  const Json doc = adapted();
  const Json& proxy = doc["outbounds"][0];
  EXPECT_EQ(proxy["streamSettings"]["security"], "tls");
  EXPECT_EQ(proxy["streamSettings"]["tlsSettings"], (Json{{"serverName", "vpn.test"}}));
  EXPECT_FALSE(proxy["streamSettings"].contains("realitySettings"));
  EXPECT_FALSE(proxy.contains("sendThrough")) << "this host has no 192.0.2.10";
  EXPECT_EQ(doc["outbounds"][1]["sendThrough"], "127.0.0.1") << "a local address stays";
  EXPECT_EQ(proxy["settings"], clientShapedDocument()["outbounds"][0]["settings"]);
  EXPECT_EQ(doc["outbounds"].size(), 5u);
}

TEST(StandinAdapt, DialerProxyBecomesProxySettingsAndTheFragmentingOutboundStays) {
  const Json doc = adapted();
  const Json& proxy = doc["outbounds"][0];
  EXPECT_EQ(proxy["proxySettings"], (Json{{"tag", "fragment"}, {"transportLayer", true}}));
  EXPECT_EQ(proxy["streamSettings"]["sockopt"], (Json{{"tcpFastOpen", true}, {"interface", "Ethernet"}}))
      << "the other socket options stay";
  EXPECT_EQ(doc["outbounds"][4], clientShapedDocument()["outbounds"][4]) << "v2ray ignores \"fragment\"";

  // A blank or non-text tag names no outbound: the option goes, nothing is added.
  for (const Json& tag : {Json(""), Json(5)}) {
    Json outbound{{"tag", "p"}, {"protocol", "freedom"}, {"streamSettings", {{"sockopt", {{"dialerProxy", tag}}}}}};
    const Json result = adaptForV2ray(Json{{"outbounds", Json::array({outbound})}}, testOptions()).value().document;
    EXPECT_FALSE(result["outbounds"][0].contains("proxySettings")) << tag;
    EXPECT_EQ(result["outbounds"][0]["streamSettings"]["sockopt"], Json::object()) << tag;
  }
}

TEST(StandinAdapt, WebSocketHostMovesIntoTheHeaders) {
  struct Case {
    std::string what;
    Json wsSettings;
    Json expected;
  } cases[] = {
      {"HostOnly", Json{{"path", "/ws"}, {"host", "cdn.test"}},
       Json{{"path", "/ws"}, {"headers", {{"Host", "cdn.test"}}}}},
      {"OtherHeadersKept", Json{{"host", "cdn.test"}, {"headers", {{"User-Agent", "x"}}}},
       Json{{"headers", {{"User-Agent", "x"}, {"Host", "cdn.test"}}}}},
      {"HeaderHostWins", Json{{"host", "cdn.test"}, {"headers", {{"host", "old.test"}}}},
       Json{{"headers", {{"host", "old.test"}}}}},
      {"EmptyHostGoes", Json{{"path", "/"}, {"host", ""}}, Json{{"path", "/"}}},
      {"NoHostUntouched", Json{{"path", "/"}}, Json{{"path", "/"}}},
  };
  for (const Case& c : cases) {
    const Json stream{{"network", "ws"}, {"wsSettings", c.wsSettings}};
    const Json document{{"outbounds", {{{"tag", "proxy"}, {"streamSettings", stream}}}}};
    const Json doc = adaptForV2ray(document, testOptions()).value().document;
    EXPECT_EQ(doc["outbounds"][0]["streamSettings"]["wsSettings"], c.expected) << c.what;
  }
}

TEST(StandinAdapt, HostsKeepOneAddressAndRulesLoseProgramMatching) {
  const Json doc = adapted();
  EXPECT_EQ(doc["dns"]["hosts"], (Json{{"dns.google", "127.0.0.8"}, {"one.test", "127.0.0.3"}}));
  EXPECT_EQ(doc["dns"]["servers"], clientShapedDocument()["dns"]["servers"]);
  const Json& rules = doc["routing"]["rules"];
  ASSERT_EQ(rules.size(), 3u) << rules.dump();
  EXPECT_EQ(rules[0], (Json{{"type", "field"}, {"inboundTag", {"standin-api"}}, {"outboundTag", "standin-api"}}));
  EXPECT_EQ(rules[1], (Json{{"type", "field"}, {"domain", {"domain:t.me"}}, {"outboundTag", "proxy"}}));
  EXPECT_EQ(rules[2], (Json{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}));
  EXPECT_EQ(doc["routing"]["domainStrategy"], "AsIs");
}

TEST(StandinAdapt, WithoutGeodataFilesTheirEntriesGoAndWhatMatchesNothingGoesWithThem) {
  const Json document = parseJson(R"({
    "dns": {"servers": [{"address": "127.0.0.1", "domains": ["geosite:private", "domain:a.test"]},
                        {"address": "127.0.0.2", "domains": ["geosite:category-ru"]},
                        {"address": "127.0.0.3"}]},
    "routing": {"rules": [
      {"type": "field", "domain": ["geosite:riot", "domain:riot.test"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:discord"], "port": "443", "outboundTag": "proxy"},
      {"type": "field", "ip": ["geoip:ru", "127.0.0.0/8"], "outboundTag": "direct"},
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]}})")
                              .value();
  struct Case {
    bool geosite, geoip;
    std::size_t rules, dnsServers;
  } cases[] = {{true, true, 5, 3}, {false, true, 4, 2}, {true, false, 4, 3}, {false, false, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "geosite " << c.geosite << ", geoip " << c.geoip);
    AdaptOptions options = testOptions();
    options.hasGeoSite = c.geosite;
    options.hasGeoIp = c.geoip;
    const Json doc = adaptForV2ray(document, options).value().document;
    const Json& rules = doc["routing"]["rules"];
    ASSERT_EQ(rules.size(), c.rules + 1) << "plus the statistics API rule: " << rules.dump();
    EXPECT_EQ(doc["dns"]["servers"].size(), c.dnsServers);
    const std::string text = doc.dump();
    EXPECT_EQ(text.find("geosite:") != std::string::npos, c.geosite);
    EXPECT_EQ(text.find("geoip:") != std::string::npos, c.geoip);
    EXPECT_NE(text.find("domain:riot.test"), std::string::npos);
    EXPECT_NE(text.find("127.0.0.0/8"), std::string::npos);
    EXPECT_TRUE(rules.back() == document["routing"]["rules"].back()) << "the catch-all stays";
  }
}

TEST(StandinAdapt, ReportsTheMetricsAddressAndRefusesWhatIsNoDocument) {
  EXPECT_EQ(adaptForV2ray(clientShapedDocument(), testOptions())->metricsListen, "127.0.0.1:18810");
  auto bare = adaptForV2ray(Json::object(), testOptions());
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->metricsListen, std::nullopt);
  EXPECT_EQ(bare->document["inbounds"].size(), 1u);
  EXPECT_EQ(bare->document["routing"]["rules"].size(), 1u);
  auto array = adaptForV2ray(Json::array(), testOptions());
  ASSERT_FALSE(array.has_value());
  EXPECT_THAT(array.error().message, HasSubstr("not a JSON object"));
}

// The real v2ray 4.34 refuses the client's document and accepts the adapted one.
TEST(StandinAdapt, V2rayAcceptsTheAdaptedDocumentButNotTheOriginal) {
  testing::TempDir dir;
  const auto check = [&](const char* name, const Json& doc) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(platform::writeFile(path, doc.dump(2)).has_value());
    return testing::runProcess({"/usr/bin/v2ray", "-test", "-config", path.string()});
  };
  const auto original = check("original.json", clientShapedDocument());
  EXPECT_NE(original.exitCode, 0);
  const auto result = check("adapted.json", adapted());
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("Configuration OK"));
}

// --- the statistics answer ---

std::string varint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

std::string lengthDelimited(int field, const std::string& bytes) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(bytes.size()) + bytes;
}

std::string stat(const std::string& name, std::uint64_t value) {
  return lengthDelimited(1, lengthDelimited(1, name) + varint(2 << 3) + varint(value));
}

std::string grpcFrame(const std::string& message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  std::string frame{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + message;
}

TEST(StandinStats, DecodesCountersAndSkipsUnknownFields) {
  const std::string unknownFields = varint(5 << 3) + varint(1) + lengthDelimited(7, "x");
  const std::string body = grpcFrame(stat("outbound>>>proxy>>>traffic>>>downlink", 6000000000ULL) + unknownFields +
                                     stat("inbound>>>socks-in>>>traffic>>>uplink", 0)) +
                           grpcFrame(stat("outbound>>>direct>>>traffic>>>uplink", 300));
  auto counters = decodeQueryStatsResponse(body);
  ASSERT_TRUE(counters.has_value()) << counters.error().message;
  ASSERT_EQ(counters->size(), 3u);
  EXPECT_EQ((*counters)[0].name, "outbound>>>proxy>>>traffic>>>downlink");
  EXPECT_EQ((*counters)[0].value, 6000000000LL);
  EXPECT_EQ((*counters)[1].value, 0);
  EXPECT_EQ((*counters)[2].name, "outbound>>>direct>>>traffic>>>uplink");
  EXPECT_EQ((*counters)[2].value, 300);
  EXPECT_TRUE(decodeQueryStatsResponse("").value().empty());
}

TEST(StandinStats, RefusesBrokenAnswers) {
  const std::string good = grpcFrame(stat("outbound>>>proxy>>>traffic>>>downlink", 5));
  const struct {
    const char* label;
    std::string body;
    const char* mentions;
  } cases[] = {
      {"header cut short", good.substr(0, 3), "truncated"},
      {"message cut short", good.substr(0, good.size() - 2), "truncated"},
      {"compressed message", std::string(1, '\1') + good.substr(1), "compressed"},
      {"entry longer than the message", grpcFrame(lengthDelimited(1, "abc").substr(0, 3)), "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto decoded = decodeQueryStatsResponse(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error().message, HasSubstr(c.mentions));
  }
}

TEST(StandinStats, MetricsDocumentGroupsTrafficCountersByDirectionAndTag) {
  const std::vector<StatCounter> counters = {
      {"outbound>>>proxy>>>traffic>>>downlink", 4096}, {"outbound>>>proxy>>>traffic>>>uplink", 512},
      {"outbound>>>direct>>>traffic>>>uplink", 7},     {"inbound>>>socks-in>>>traffic>>>downlink", 99},
      {"inbound>>>standin-api>>>traffic>>>uplink", 5}, {"user>>>a@b>>>traffic>>>uplink", 1},
      {"outbound>>>odd>>>other>>>uplink", 3},
  };
  EXPECT_EQ(metricsDocument(counters, "standin-api"),
            (Json{{"stats",
                   {{"inbound", {{"socks-in", {{"downlink", 99}, {"uplink", 0}}}}},
                    {"outbound",
                     {{"proxy", {{"downlink", 4096}, {"uplink", 512}}}, {"direct", {{"downlink", 0}, {"uplink", 7}}}}}}}}));
}

}  // namespace
}  // namespace tavrix::standin
