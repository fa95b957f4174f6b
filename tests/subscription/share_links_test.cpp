// Reading subscription bodies and share links: decoding, exclusions, node classes, the raw core
// document and the measurements carried over from the previous list.
#include "subscription/share_links.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "profile/build_profile.h"
#include "subscription/subscription_test_data.h"

namespace tavrix {
namespace {

using testing::kUser;

std::string s(std::string_view v) { return std::string(v); }
const BuildProfile& profile() { return buildProfile(); }
std::string nodeAddress(NodeClass n) { return s(serviceNode(n).address); }

// A Reality link with a public key, so that only what a case changes decides.
std::string link(const std::string& host, int port, const std::string& name, const std::string& extraQuery = "") {
  return "vless://" + kUser + "@" + host + ":" + std::to_string(port) + "?security=reality&pbk=KEY&sni=sni.example" +
         extraQuery + (name.empty() ? "" : "#" + name);
}

Json outboundOf(const ParsedServer& p) {
  const Json doc = Json::parse(p.rawConfig);
  return doc.at("outbounds").at(0);
}

struct ClassCase {
  std::string what;
  std::string line;
  NodeClass node;
  std::string dial;   // address the outbound connects to
  std::string shown;  // Address of the row
};

void PrintTo(const ClassCase& c, std::ostream* out) { *out << c.what; }

class ClassificationTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassificationTest, SortsIntoNodeAndChoosesAddresses) {
  const ClassCase& c = GetParam();
  const auto parsed = parseShareLink(c.line, 0);
  ASSERT_TRUE(parsed.has_value()) << c.line;
  EXPECT_EQ(nodeClassName(parsed->node), nodeClassName(c.node));
  EXPECT_EQ(parsed->dialAddress, c.dial);
  EXPECT_EQ(outboundOf(*parsed)["settings"]["vnext"][0]["address"], c.dial);
  EXPECT_EQ(parsed->profile.Address, c.shown);
  EXPECT_EQ(parsed->profile.Country, s(nodeCountry(c.node)));
  EXPECT_EQ(parsed->profile.City, s(nodeCity(c.node)));
}

std::vector<ClassCase> classCases() {
  const std::string fallback = s(profile().serviceFallbackIP);
  const std::string ky = nodeAddress(NodeClass::Kyravel);
  const std::string dr = nodeAddress(NodeClass::Dramon);
  const std::string ve = nodeAddress(NodeClass::Velcor);
  const std::string serviceName = s(profile().serviceHost);
  const std::string markerHost = "n1." + s(profile().serviceHostMarker) + ".example";
  const std::string cloudflare = s(profile().cloudflareMainHost);
  return {
      // The service's own hosts: the node class decides where a direct or emergency link dials.
      {"KyravelDirectDialsNode", link(markerHost, 8443, "Kyravel"), NodeClass::Kyravel, ky, ky},
      {"KyravelEmergencyDialsNode", link(markerHost, 443, "Kyravel%20emergency"), NodeClass::Kyravel, ky, ky},
      {"KyravelByAddressPrefix", link(ky, 443, "x"), NodeClass::Kyravel, ky, ky},
      {"DramonOn8443OnServiceHostDialledAtNode", link(serviceName, 8443, "dramon%20fast"), NodeClass::Dramon, dr, dr},
      {"VelcorNameWinsOverCloudflareCamouflage",
       "vless://" + kUser + "@" + ve + ":8443?security=reality&pbk=K&sni=" + s(profile().cloudflareBlogHost) +
           "#Velcor%20Tamsel",
       NodeClass::Velcor, ve, ve},
      {"DramonByAddress", link(dr, 443, "x"), NodeClass::Dramon, dr, dr},
      {"NodeAddressHostDirectDialsNamedNode", link(dr, 8443, "Amsterdam"), NodeClass::Kyravel, ky, ky},
      {"ServiceHostIsVelcorDialledAtFallback", link(serviceName, 443, "x"), NodeClass::Velcor, fallback, ve},
      {"MarkerHostIsVelcor", link(markerHost, 443, "x"), NodeClass::Velcor, fallback, ve},
      {"FallbackIpIsVelcor", link(fallback, 443, "x"), NodeClass::Velcor, fallback, ve},
      {"VelcorDirectDialsNode", link(serviceName, 443, "Velcor%20direct"), NodeClass::Velcor, ve, ve},
      {"ServiceHostButKyravelName", link(serviceName, 443, "Kyravel"), NodeClass::Kyravel, fallback, ky},
      // Anyone else's host keeps its address, whatever node the name or camouflage suggests.
      {"KyravelByName", link("203.0.113.5", 443, "NL%20Amsterdam"), NodeClass::Kyravel, "203.0.113.5", "203.0.113.5"},
      {"KyravelByCyrillicName", link("h.example", 443, "%D0%9D%D0%B8%D0%B4%D0%B5%D1%80%D0%BB%D0%B0%D0%BD%D0%B4%D1%8B"),
       NodeClass::Kyravel, "h.example", "h.example"},
      {"FinlandOn8443KeepsItsHost", link("fi.example.net", 8443, "Finland"), NodeClass::Kyravel, "fi.example.net",
       "fi.example.net"},
      {"ThirdPartyKyravelEmergencyKeepsItsHost", link("h.example", 443, "Kyravel%20emergency"), NodeClass::Kyravel,
       "h.example", "h.example"},
      {"ThirdPartyAddressNamedVkOn8443KeepsIt", link("198.51.100.7", 8443, "Moscow%20VK"), NodeClass::Dramon,
       "198.51.100.7", "198.51.100.7"},
      {"DramonByName", link("h.example", 443, "Dramon"), NodeClass::Dramon, "h.example", "h.example"},
      {"ThirdPartyDramonOn8443KeepsItsHost", link("other.example", 8443, "dramon%20fast"), NodeClass::Dramon,
       "other.example", "other.example"},
      {"DramonByCloudflareCamouflage",
       "vless://" + kUser + "@h.example:443?security=reality&pbk=K&sni=www." + cloudflare + "#x", NodeClass::Dramon,
       "h.example", "h.example"},
      {"ThirdPartyVelcorDirectKeepsItsHost", link("h.example", 443, "Velcor%20direct"), NodeClass::Velcor, "h.example",
       "h.example"},
      {"TimelineCamouflageIsNotDramon",
       "vless://" + kUser + "@h.example:443?security=reality&pbk=K&sni=" + s(profile().cloudflareTimelineHost) + "#x",
       NodeClass::Custom, "h.example", "h.example"},
      {"CustomKeepsHost", link("vpn.example.org", 443, "My%20server"), NodeClass::Custom, "vpn.example.org",
       "vpn.example.org"},
      {"CustomNeverDialsNode", link("vpn.example.org", 8443, "Mine"), NodeClass::Custom, "vpn.example.org",
       "vpn.example.org"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, ClassificationTest, ::testing::ValuesIn(classCases()),
                         [](const auto& tested) { return tested.param.what; });

TEST(ShareLinkTest, SkipsExcludedAndUnusableLinks) {
  struct Case {
    std::string what;
    std::string line;
  } cases[] = {
      {"CallServerName", link("h.example", 443, "%D0%97%D0%B2%D0%BE%D0%BD%D0%BA%D0%B8")},  // "Звонки"
      {"WhitelistName", link("h.example", 443, "%D0%91%D0%B5%D0%BB%D1%8B%D0%B9%20%D1%81%D0%BF%D0%B8%D1%81%D0%BE%D0%BA")},
      {"DnsttName", link("h.example", 443, "fast%20DNSTT")},
      {"BrickEmoji", link("h.example", 443, "%F0%9F%A7%B1%20wall")},
      {"CsqttName", link("h.example", 443, "CSQTT")},
      {"VkMediaName", link("h.example", 443, "VK%20Media")},
      {"DnsttKey", link("h.example", 443, "ok", "&dnstt_pubkey=abc")},
      {"CheburnetType", link("h.example", 443, "ok", "&type=CheburNet")},
      {"NoUser", "vless://@h.example:443?security=reality&pbk=K#ok"},
      {"RealityWithoutPbk", "vless://" + kUser + "@h.example:443?security=reality&sni=a#ok"},
      {"NoSecurityMeansRealityWithoutPbk", "vless://" + kUser + "@h.example:443?sni=a#ok"},
      {"PortOutOfRange", "vless://" + kUser + "@h.example:70000?security=none#ok"},
      {"OtherScheme", "vmess://" + kUser + "@h.example:443?security=none#ok"},
      {"UpperCaseScheme", "VLESS://" + kUser + "@h.example:443?security=none#ok"},
      {"EmptyHost", "vless://" + kUser + "@:443?security=none#ok"},
      {"NonAsciiHost", "vless://" + kUser + "@h\xbf\xbe.example:443?security=none#ok"},
      {"Unparsable", "vless://" + kUser + "@h.example:44x3?security=none#ok"},
      {"SpaceInHost", "vless://" + kUser + "@h .example:443?security=none#ok"},
      {"SpaceInPath", "vless://" + kUser + "@h.example:443/a b?security=none#ok"},
      // What the core cannot build: a security or transport it does not know, Reality elsewhere
      // than over raw TCP, XHTTP and gRPC.
      {"LegacyXtlsSecurity", "vless://" + kUser + "@h.example:443?security=xtls#ok"},
      {"UnknownSecurity", "vless://" + kUser + "@h.example:443?security=ssl#ok"},
      {"Http2Transport", "vless://" + kUser + "@h.example:443?security=tls&type=h2#ok"},
      {"HttpTransport", "vless://" + kUser + "@h.example:443?security=tls&type=http#ok"},
      {"QuicTransport", "vless://" + kUser + "@h.example:443?security=none&type=quic#ok"},
      {"UnknownTransport", "vless://" + kUser + "@h.example:443?security=tls&type=meek#ok"},
      {"RealityOverWebSocket", link("h.example", 443, "ok", "&type=ws")},
      {"RealityOverHttpUpgrade", link("h.example", 443, "ok", "&type=httpupgrade")},
      {"RealityOverKcp", link("h.example", 443, "ok", "&type=kcp")},
  };
  for (const Case& c : cases) EXPECT_FALSE(parseShareLink(c.line, 0).has_value()) << c.what;
}

TEST(ShareLinkTest, NoneSecurityWithoutKeyIsAcceptedAndHasNoRealitySettings) {
  const auto parsed = parseShareLink("vless://" + kUser + "@h.example?security=none&flow=xtls-rprx-vision", 2);
  ASSERT_TRUE(parsed.has_value());
  const Json out = outboundOf(*parsed);
  EXPECT_EQ(out["streamSettings"]["security"], "none");
  EXPECT_FALSE(out["streamSettings"].contains("realitySettings"));
  EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["flow"], "") << "no flow without security";
  EXPECT_EQ(out["settings"]["vnext"][0]["port"], 443) << "a missing port is dialled as 443";
  EXPECT_EQ(parsed->profile.Port, 443);
  EXPECT_EQ(parsed->profile.Name, "VLESS Узел #3") << "unnamed link numbered by its position";
}

TEST(ShareLinkTest, RealityDocumentCarriesLinkValuesAndDefaults) {
  const auto parsed = parseShareLink("vless://" + kUser +
                                         "@vpn.example.org:2053?flow=xtls-rprx-vision&pbk=PK&sid=ab12&sni=s.example"
                                         "&type=tcp#%20Spaced%20name%20",
                                     0);
  ASSERT_TRUE(parsed.has_value());
  const Json doc = Json::parse(parsed->rawConfig);
  EXPECT_EQ(doc["remarks"], " Spaced name ") << "the document keeps the name untrimmed";
  EXPECT_EQ(parsed->profile.Name, "Spaced name");
  const Json out = doc["outbounds"][0];
  EXPECT_EQ(doc["outbounds"].size(), 1u);
  EXPECT_EQ(out["tag"], "proxy");
  EXPECT_EQ(out["protocol"], "vless");
  EXPECT_EQ(out["settings"]["vnext"][0]["port"], 2053);
  EXPECT_EQ(out["settings"]["vnext"][0]["users"][0],
            (Json{{"id", kUser}, {"encryption", "none"}, {"flow", "xtls-rprx-vision"}}));
  EXPECT_EQ(out["streamSettings"]["network"], "tcp");
  EXPECT_EQ(out["streamSettings"]["security"], "reality");
  EXPECT_EQ(out["streamSettings"]["realitySettings"],
            (Json{{"serverName", "s.example"}, {"publicKey", "PK"}, {"shortId", "ab12"}, {"spiderX", "/"},
                  {"fingerprint", "chrome"}}));
  EXPECT_FALSE(out["streamSettings"].contains("xhttpSettings"));
  EXPECT_EQ(parsed->profile.SNI, "s.example");
}

TEST(ShareLinkTest, QueryValuesAreReadLikeAFormQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"sni=first&sni=second", "first"},
      {"sni=%zz&sni=good", "good"},
      {"s%6Ei=escaped", "escaped"},
      {"sni=a;b&sni=c", "c"},
      {"sni=&sni=x", ""},
      {"sni=a+b%2Bc", "a b+c"},
      {"&&sni=x&", "x"},
      {"snix=1&xsni=2", ""},
  };
  for (const auto& [query, sni] : cases) {
    const auto parsed = parseShareLink("vless://" + kUser + "@h.example:443?security=none&" + query + "#n", 0);
    ASSERT_TRUE(parsed.has_value()) << query;
    EXPECT_EQ(parsed->profile.SNI, sni) << query;
  }
}

TEST(ShareLinkTest, DocumentEscapesNamesAndValues) {
  const auto parsed = parseShareLink(
      "vless://" + kUser + "@h.example:443?security=reality&pbk=a%22b%5C&sni=%01x#%22q%22%20%D0%AF%FF", 0);
  ASSERT_TRUE(parsed.has_value());
  const auto doc = parseJson(parsed->rawConfig);
  ASSERT_TRUE(doc.has_value()) << parsed->rawConfig;
  EXPECT_EQ((*doc)["outbounds"][0]["streamSettings"]["realitySettings"]["publicKey"], "a\"b\\");
  EXPECT_EQ((*doc)["outbounds"][0]["streamSettings"]["realitySettings"]["serverName"], "\x01x");
  EXPECT_EQ((*doc)["remarks"], "\"q\" \xD0\xAF\xEF\xBF\xBD") << "a byte that is not UTF-8 is replaced";
}

TEST(ShareLinkTest, XhttpSettings) {
  struct Case {
    std::string what;
    std::string query;
    Json expected;  // xhttpSettings
  } cases[] = {
      {"Defaults", "&type=xhttp", Json{{"path", "/"}}},
      {"SplitHttpUpperCase", "&type=SplitHTTP&path=%2Fp&host=cdn.example&mode=packet-up",
       Json{{"path", "/p"}, {"host", "cdn.example"}, {"mode", "packet-up"}}},
      {"ExtraObject", "&type=xhttp&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D",
       Json{{"path", "/"}, {"extra", Json{{"xPaddingBytes", "100-1000"}}}}},
      {"ExtraNotJsonLeftOut", "&type=xhttp&extra=%7Bnot", Json{{"path", "/"}}},
      {"ExtraArrayLeftOut", "&type=xhttp&extra=%5B1%5D", Json{{"path", "/"}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parseShareLink(link("h.example", 443, "x", c.query + "&flow=xtls-rprx-vision"), 0);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    const Json out = outboundOf(*parsed);
    EXPECT_EQ(out["streamSettings"]["xhttpSettings"], c.expected) << c.what;
    EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["flow"], "") << c.what << ": no flow over xhttp";
  }
  const auto ws = parseShareLink("vless://" + kUser + "@h.example:443?security=tls&type=ws&flow=xtls-rprx-vision", 0);
  ASSERT_TRUE(ws.has_value());
  EXPECT_FALSE(outboundOf(*ws)["streamSettings"].contains("xhttpSettings"));
  EXPECT_EQ(outboundOf(*ws)["settings"]["vnext"][0]["users"][0]["flow"], "");
}

TEST(ShareLinkTest, AcceptsEveryTransportAndSecurityTheCoreKnowsInLowerCase) {
  const std::pair<std::string, std::string> streams[] = {
      {"tcp", "tls"},        {"raw", "tls"},  {"xhttp", "tls"},     {"splithttp", "none"}, {"kcp", "tls"},
      {"mkcp", "none"},      {"grpc", "tls"}, {"ws", "tls"},        {"websocket", "none"}, {"httpupgrade", "tls"},
      {"WS", "TLS"},         {"Raw", "None"}, {"gRPC", "REALITY"}, {"xhttp", "reality"},
  };
  for (const auto& [type, security] : streams) {
    const auto parsed =
        parseShareLink("vless://" + kUser + "@h.example:443?pbk=K&type=" + type + "&security=" + security + "#x", 0);
    ASSERT_TRUE(parsed.has_value()) << type << " " << security;
    const Json stream = outboundOf(*parsed)["streamSettings"];
    EXPECT_EQ(stream["network"], toLowerAscii(type));
    EXPECT_EQ(stream["security"], toLowerAscii(security));
  }
}

TEST(ShareLinkTest, TlsSettingsCarryServerNameAlpnAndFingerprint) {
  struct Case {
    std::string what;
    std::string host;
    std::string query;
    Json expected;  // tlsSettings
  } cases[] = {
      {"SniOfAnAddress", "203.0.113.9", "&sni=tls.example&alpn=h2%2Chttp%2F1.1&fp=firefox",
       Json{{"serverName", "tls.example"}, {"alpn", {"h2", "http/1.1"}}, {"fingerprint", "firefox"}}},
      {"SniBeforeHost", "vpn.example.org", "&sni=tls.example&host=cdn.example", Json{{"serverName", "tls.example"}}},
      {"HostWithoutSni", "203.0.113.9", "&type=ws&host=cdn.example", Json{{"serverName", "cdn.example"}}},
      {"FirstOfHostList", "203.0.113.9", "&headerType=http&host=a.example,b.example",
       Json{{"serverName", "a.example"}}},
      {"AddressNameWithoutSniOrHost", "vpn.example.org", "", Json{{"serverName", "vpn.example.org"}}},
      {"AddressAloneNamesNothing", "203.0.113.9", "", Json::object()},
      {"AllowInsecureIgnored", "203.0.113.9", "&sni=tls.example&allowInsecure=1", Json{{"serverName", "tls.example"}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parseShareLink("vless://" + kUser + "@" + c.host + ":443?security=tls" + c.query + "#n", 0);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    const Json stream = outboundOf(*parsed)["streamSettings"];
    EXPECT_EQ(stream["security"], "tls") << c.what;
    EXPECT_EQ(stream["tlsSettings"], c.expected) << c.what;
    EXPECT_FALSE(stream.contains("realitySettings")) << c.what;
  }
}

TEST(ShareLinkTest, TransportSettingsAndFlowFollowTheTransport) {
  struct Case {
    std::string what;
    std::string query;
    std::string member;  // the transport's settings member; "" for none
    Json settings;
    std::string flow;
  } cases[] = {
      {"WebSocket", "&type=ws&path=%2Fws%3Fed%3D2560&host=cdn.example", "wsSettings",
       Json{{"path", "/ws?ed=2560"}, {"host", "cdn.example"}}, ""},
      {"WebSocketDefaults", "&type=ws", "wsSettings", Json{{"path", "/"}}, ""},
      {"HttpUpgrade", "&type=httpupgrade&path=%2Fup&host=cdn.example", "httpupgradeSettings",
       Json{{"path", "/up"}, {"host", "cdn.example"}}, ""},
      {"GrpcMulti", "&type=grpc&serviceName=svc&mode=multi", "grpcSettings",
       Json{{"serviceName", "svc"}, {"multiMode", true}}, ""},
      {"GrpcGun", "&type=grpc&serviceName=svc&mode=gun", "grpcSettings", Json{{"serviceName", "svc"}}, ""},
      {"TcpHttpCamouflage", "&type=tcp&headerType=http&host=a.example,%20b.example&path=%2Fx", "tcpSettings",
       Json::parse(R"({"header": {"type": "http",
                       "request": {"path": ["/x"], "headers": {"Host": ["a.example", "b.example"]}}}})"),
       "xtls-rprx-vision"},
      {"TcpHttpCamouflageDefaults", "&headerType=http", "tcpSettings",
       Json::parse(R"({"header":{"type":"http","request":{"path":["/"]}}})"), "xtls-rprx-vision"},
      {"PlainTcp", "&type=raw&headerType=none&host=cdn.example", "", Json(), "xtls-rprx-vision"},
      {"Kcp", "&type=kcp", "", Json(), ""},
  };
  const std::string transportMembers[] = {"tcpSettings", "wsSettings", "httpupgradeSettings", "grpcSettings",
                                          "xhttpSettings", "kcpSettings"};
  for (const Case& c : cases) {
    const auto parsed = parseShareLink(
        "vless://" + kUser + "@h.example:443?security=tls&sni=s.example&flow=xtls-rprx-vision" + c.query + "#n", 0);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    const Json out = outboundOf(*parsed);
    const Json& stream = out["streamSettings"];
    for (const std::string& member : transportMembers) {
      if (member == c.member) {
        EXPECT_EQ(stream[member], c.settings) << c.what;
      } else {
        EXPECT_FALSE(stream.contains(member)) << c.what << ": " << member;
      }
    }
    EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["flow"], c.flow) << c.what;
  }
}

TEST(ShareLinkTest, EncryptionIsTheLinksOrNone) {
  const std::string postQuantum = "mlkem768x25519plus.native.0rtt.AbCdEfGh-Ij_KlMnOpQrStUvWxYz0123456789";
  const std::pair<std::string, std::string> cases[] = {
      {"&encryption=" + postQuantum, postQuantum},
      {"&encryption=none", "none"},
      {"&encryption=", "none"},
      {"", "none"},
  };
  for (const auto& [query, encryption] : cases) {
    const auto parsed = parseShareLink("vless://" + kUser + "@h.example:443?security=none" + query + "#n", 0);
    ASSERT_TRUE(parsed.has_value()) << query;
    EXPECT_EQ(outboundOf(*parsed)["settings"]["vnext"][0]["users"][0]["encryption"], encryption) << query;
  }
}

TEST(ShareLinkTest, QueryAndNameMayHoldPlainSpaces) {
  const auto parsed = parseShareLink("vless://" + kUser +
                                         "@h.example:443?security=tls&type=xhttp&alpn=h2, http/1.1"
                                         "&extra={\"xPaddingBytes\": \"100-1000\"}#Spaced name",
                                     0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->profile.Name, "Spaced name");
  const Json stream = outboundOf(*parsed)["streamSettings"];
  EXPECT_EQ(stream["tlsSettings"]["alpn"], (Json{"h2", "http/1.1"}));
  EXPECT_EQ(stream["xhttpSettings"]["extra"], (Json{{"xPaddingBytes", "100-1000"}}));
}

TEST(SubscriptionBodyTest, DecodesEveryBase64FormAndPlainText) {
  const std::string list = link("a.example", 443, "A") + "\r\n" + link("b.example", 443, "B~?>") + "\n";
  const std::string padded = base64Encode(list);
  ASSERT_EQ(padded.back(), '=') << "the list must leave padding for the padded forms to differ from the raw ones";
  std::string wrapped;  // 76-character lines, as mail-style encoders write them
  for (std::size_t i = 0; i < padded.size(); i += 76) wrapped += padded.substr(i, 76) + "\r\n";
  struct Case {
    std::string what;
    std::string body;
  } cases[] = {
      {"Plain", list},
      {"StandardPadded", padded},
      {"StandardPaddedWrapped", wrapped},
      {"UrlSafePadded", base64Encode(list, Base64Alphabet::Url)},
      {"StandardRaw", base64Encode(list, Base64Alphabet::Standard, Base64Padding::Raw)},
      {"UrlSafeRaw", " \t" + base64Encode(list, Base64Alphabet::Url, Base64Padding::Raw) + " \n"},
  };
  for (const Case& c : cases) {
    const auto rows = parseSubscriptionBody(c.body, {});
    ASSERT_EQ(rows.size(), 2u) << c.what;
    EXPECT_EQ(rows[0].profile.Name, "A") << c.what;
    EXPECT_EQ(rows[1].profile.Name, "B~?>") << c.what;
    EXPECT_EQ(rows[1].profile.Index, 1) << c.what;
  }
}

TEST(SubscriptionBodyTest, BodiesWithoutServers) {
  const std::string cases[] = {"",
                               "   \n\t",
                               "not base64 at all!",
                               base64Encode("hello\nworld"),
                               base64Encode("vmess://abc\ntrojan://x@y:1"),
                               "# comment\nvless://\n"};
  for (const std::string& body : cases) EXPECT_TRUE(parseSubscriptionBody(body, {}).empty()) << body;
  EXPECT_EQ(decodeSubscriptionBody(base64Encode("hello\nworld")), "hello\nworld");
  EXPECT_EQ(decodeSubscriptionBody("  not base64!  "), "not base64!");
}

TEST(SubscriptionBodyTest, SkippedLinesDoNotShiftNumbering) {
  const std::string body = "junk\n" + link("h.example", 443, "") + "\n" +
                           "vless://" + kUser + "@h.example:443?sni=a#dropped\n" + link("h.example", 443, "");
  const auto rows = parseSubscriptionBody(body, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].profile.Name, "VLESS Узел #1");
  EXPECT_EQ(rows[1].profile.Name, "VLESS Узел #2");
}

ServerProfile previousRow(std::string name, std::string address, std::string sni, int ping, int load, bool available) {
  ServerProfile p;
  p.Name = std::move(name);
  p.Address = std::move(address);
  p.SNI = std::move(sni);
  p.PingMs = ping;
  p.Load = load;
  p.Available = available;
  return p;
}

TEST(SubscriptionBodyTest, PlaceholdersAndKeptMeasurements) {
  const std::string ky = nodeAddress(NodeClass::Kyravel);
  struct Case {
    std::string what;
    NodeClass node;
    int index;
    std::optional<ServerProfile> previous;  // at the same index
    int ping, load;
    bool available;
  } cases[] = {
      {"KyravelPlaceholder", NodeClass::Kyravel, 5, std::nullopt, 56 + 3, 20 + 0, true},
      {"DramonPlaceholder", NodeClass::Dramon, 3, std::nullopt, 62 + 9, 12 + 6, true},
      {"VelcorPlaceholder", NodeClass::Velcor, 2, std::nullopt, 60 + 6, 15 + 4, true},
      {"CustomPlaceholder", NodeClass::Custom, 0, std::nullopt, 60, 15, true},
      {"SameBySniKeepsMeasured", NodeClass::Kyravel, 0, previousRow("old", "x", "sni.example", 42, 7, true), 42, 7, true},
      {"SameByNameKeepsMeasured", NodeClass::Kyravel, 0, previousRow("N", "x", "other", 250, 30, true), 250, 30, true},
      {"SameByAddress", NodeClass::Kyravel, 0, previousRow("old", ky, "other", 12, 3, true), 12, 3, true},
      {"TooSlowGetsPlaceholder", NodeClass::Kyravel, 0, previousRow("N", "x", "", 251, 31, true), 56, 20, true},
      {"UnavailableStaysUnavailable", NodeClass::Kyravel, 0, previousRow("N", "x", "", 40, 5, false), -1, 0, false},
      {"ZeroPingIsNotMeasured", NodeClass::Kyravel, 0, previousRow("N", "x", "", 0, 5, true), -1, 0, false},
      {"DifferentServerGetsPlaceholder", NodeClass::Kyravel, 0, previousRow("Other", "y", "z", 40, 5, false), 56, 20,
       true},
  };
  for (const Case& c : cases) {
    ServerProfile row;
    row.Index = c.index;
    row.Name = "N";
    row.SNI = "sni.example";
    row.Address = ky;
    // Rows before the index are other servers; the row at the index is the case's, if any.
    std::vector<ServerProfile> previous(static_cast<std::size_t>(c.index),
                                        previousRow("unrelated", "u", "u", 1, 1, true));
    if (c.previous) previous.push_back(*c.previous);
    carryOverMeasurements(row, c.node, previous);
    EXPECT_EQ(row.PingMs, c.ping) << c.what;
    EXPECT_EQ(row.Load, c.load) << c.what;
    EXPECT_EQ(row.Available, c.available) << c.what;
  }
}

}  // namespace
}  // namespace tavrix

namespace tavrix {
namespace {

// Values the core refuses would stop the server when chosen: such a link is not offered at all.
TEST(ShareLinkCoreValuesTest, LinksWithValuesTheCoreRefusesAreLeftOut) {
  struct Case {
    std::string query;
    bool accepted;
  } cases[] = {
      {"&encryption=none&flow=xtls-rprx-vision&sid=0123abCD&fp=chrome", true},
      {"&encryption=mlkem768x25519plus.xorpub.1rtt.AbC_d-9.Xy", true},
      {"&flow=xtls-rprx-vision-udp443&sid=&fp=Firefox", true},
      {"&sid=0123456789abcdef&fp=randomizednoalpn", true},
      {"&encryption=none%3D%2F%40Telegram_channel", false},
      {"&encryption=mlkem768x25519plus.native.2rtt.AbC", false},
      {"&encryption=mlkem768x25519plus.native.0rtt", false},
      {"&flow=xtls-rprx-vision%2Cxtls-rprx-vision", false},
      {"&flow=xtls-rprx-direct", false},
      {"&sid=abc", false},
      {"&sid=0123456789abcdef01", false},
      {"&sid=zz", false},
      {"&fp=netscape", false},
      {"&type=xhttp&extra=" + std::string(2000, '[') + std::string(2000, ']'), false},
  };
  for (const Case& c : cases) {
    const auto parsed = parseShareLink(link("h.example", 443, "x", c.query), 0);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.query;
  }
  // A whole body: the one usable link stays.
  const auto servers = parseSubscriptionBody(link("a.example", 443, "bad", "&encryption=none%3D%2F%40Telegram") + "\n" +
                                                 link("b.example", 443, "good", "&flow=xtls-rprx-vision"),
                                             {});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].profile.Name, "good");
}

}  // namespace
}  // namespace tavrix
