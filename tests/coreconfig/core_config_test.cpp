// The document as a whole: fixed members, inbounds, the outbound rewrite, serialisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coreconfig/core_config.h"
#include "profile/build_profile.h"

namespace tavrix {
namespace {

using ::testing::HasSubstr;

CoreConfigInput inputWith(const char* raw) {
  CoreConfigInput in;
  in.settings = createdSettings();
  in.settings.RoutingMode = "smart";
  in.settings.AntiDpi = false;
  in.rawConfig = raw;
  in.physIfaceName = "auto";
  return in;
}

Json build(const CoreConfigInput& in) { return Json::parse(buildCoreConfigDocument(in).bytes); }

std::vector<std::string> tags(const Json& document) {
  std::vector<std::string> out;
  for (const Json& o : document.at("outbounds")) out.push_back(o.is_object() ? o.value("tag", std::string("<none>")) : "<" + o.dump() + ">");
  return out;
}

constexpr const char* kTls = R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,
  "users":[{"id":"u","encryption":""},{"id":"v","encryption":"zero"},{"id":"w"},"x"]}]},
  "streamSettings":{"security":"tls","tlsSettings":{"serverName":"vpn.test"}}}]})";

TEST(CoreConfigTest, IndexResolution) {
  EXPECT_EQ(resolveConfigIndex(-1, 3, 2), 2);
  EXPECT_EQ(resolveConfigIndex(-1, 3, 7), 0);
  EXPECT_EQ(resolveConfigIndex(5, 3, 2), 0);
  EXPECT_EQ(resolveConfigIndex(-2, 3, 2), 0);
  EXPECT_EQ(resolveConfigIndex(3, 3, 1), 0);
  EXPECT_EQ(resolveConfigIndex(1, 3, 2), 1);
}

TEST(CoreConfigTest, FixedMembersReplaceTheRawOnesAndOtherMembersStay) {
  const Json doc = build(inputWith(R"({"_cheburnet":1,"_csqtt":2,"remarks":"r","log":{"loglevel":"debug"},
    "inbounds":[1],"stats":5,"policy":null,"metrics":{"tag":"m"},"outbounds":[]})"));
  EXPECT_FALSE(doc.contains("_cheburnet"));
  EXPECT_FALSE(doc.contains("_csqtt"));
  EXPECT_EQ(doc.at("remarks"), "r");
  EXPECT_EQ(doc.at("log"), Json::parse(R"({"loglevel":"warning"})"));
  EXPECT_EQ(doc.at("stats"), Json::object());
  EXPECT_EQ(doc.at("metrics"), Json::parse(R"({"listen":"127.0.0.1:18810"})"));
  const Json& level = doc.at("policy").at("levels").at("8");
  EXPECT_EQ(level, doc.at("policy").at("levels").at("0"));
  EXPECT_EQ(level.at("bufferSize"), 2048);
  EXPECT_EQ(doc.at("policy").at("system"), Json::parse(R"({"statsOutboundUplink":true,"statsOutboundDownlink":true})"));
  EXPECT_EQ(doc.at("outbounds"), Json::array()) << "an empty outbound list stays as it is, nothing added";
  EXPECT_TRUE(doc.contains("dns") && doc.contains("routing"));
}

TEST(CoreConfigTest, InboundsDependOnTunAndMtu) {
  CoreConfigInput in = inputWith(kTls);
  Json doc = build(in);
  ASSERT_EQ(doc.at("inbounds").size(), 2u);
  EXPECT_EQ(doc.at("inbounds")[0].at("protocol"), "mixed");
  EXPECT_EQ(doc.at("inbounds")[0].at("sniffing").at("enabled"), true);
  EXPECT_EQ(doc.at("inbounds")[1].at("tag"), "http-in");
  EXPECT_EQ(doc.at("inbounds")[1].at("sniffing").at("enabled"), false);
  EXPECT_FALSE(doc.at("inbounds")[1].contains("settings"));

  in.tun = true;
  for (const bool optimized : {false, true}) {
    in.settings.MtuOptimization = optimized;
    doc = build(in);
    ASSERT_EQ(doc.at("inbounds").size(), 3u);
    const Json& tun = doc.at("inbounds")[2];
    EXPECT_EQ(tun.at("tag"), "tun");
    EXPECT_FALSE(tun.contains("listen") || tun.contains("port"));
    EXPECT_EQ(tun.at("settings").at("mtu"), optimized ? 1360 : 1500);
    EXPECT_EQ(tun.at("settings").at("ringCapacity"), 16777216);
    EXPECT_EQ(tun.at("sniffing").at("domainsExcluded").size(), 2u);
    EXPECT_EQ(tun.at("sniffing").at("domainsExcluded")[0], std::string(buildProfile().tunExcludedDomains[0]));
  }
}

TEST(CoreConfigTest, OutboundListIsProxyFirstRoutedCustomsThenTheClientsOwn) {
  CoreConfigInput in = inputWith(R"({"outbounds":[{"tag":"main","protocol":"freedom"},
    {"tag":"direct"},{"tag":"c1","n":1},{"tag":"c1","n":2},{"tag":""},{"notag":1},{"tag":5},"s",{"tag":"proxy"},
    {"tag":"block"},{"tag":"fragment"},{"tag":"c2"},{"tag":"c3"}]})");
  in.settings.RoutingMode = "custom";
  in.groupRules = {Json::parse(R"({"outboundTag":"c1","domain":["domain:one.test"]})"),
                   Json::parse(R"({"outboundTag":"c2","domain":["domain:two.test"]})")};
  const CoreConfigDocument out = buildCoreConfigDocument(in);
  const Json doc = Json::parse(out.bytes);
  EXPECT_EQ(tags(doc), (std::vector<std::string>{"proxy", "c1", "c2", "direct", "block", "dns-out"}))
      << "an element that is no object goes; a server outbound no rule names goes";
  EXPECT_EQ(doc.at("outbounds")[1].at("n"), 1) << "the first of two equal tags stays";
  EXPECT_EQ(doc.at("outbounds")[0].at("mux"), Json::parse(R"({"enabled":false})"));
  EXPECT_FALSE(doc.at("outbounds")[0].contains("streamSettings")) << "no stream settings: nothing to rewrite";
  EXPECT_THAT(out.logLines,
              ::testing::ElementsAre("Outbounds: dropped element 8 of the server's outbound list: not a JSON object",
                                     R"(Outbounds: left out the server's outbound "fragment": no routing rule names it)",
                                     R"(Outbounds: left out the server's outbound "c3": no routing rule names it)"));

  // The core refuses a document with an outbound that is no object: such an element goes, and the
  // first object is the proxy.
  const CoreConfigDocument firstNotObject = buildCoreConfigDocument(inputWith(R"({"outbounds":["x",{"tag":"c"},7]})"));
  EXPECT_EQ(tags(Json::parse(firstNotObject.bytes)), (std::vector<std::string>{"proxy", "direct", "block", "dns-out"}));
  EXPECT_EQ(firstNotObject.logLines.size(), 2u) << ::testing::PrintToString(firstNotObject.logLines);

  const Json nothingLeft = build(inputWith(R"({"outbounds":["x"]})"));
  EXPECT_EQ(nothingLeft.at("outbounds"), Json::array()) << "as an empty list: nothing added";
}

TEST(CoreConfigTest, VlessEncryptionDefaultsToNone) {
  Json doc = build(inputWith(kTls));
  const Json& users = doc.at("outbounds")[0].at("settings").at("vnext")[0].at("users");
  EXPECT_EQ(users[0].at("encryption"), "none");
  EXPECT_EQ(users[1].at("encryption"), "zero");
  EXPECT_EQ(users[2].at("encryption"), "none");
  EXPECT_EQ(users[3], "x");

  doc = build(inputWith(R"({"outbounds":[{"protocol":"Vless","settings":{"address":"a","encryption":"  "}}]})"));
  EXPECT_EQ(doc.at("outbounds")[0].at("settings").at("encryption"), "none");
  doc = build(inputWith(R"({"outbounds":[{"protocol":"vmess","settings":{"address":"a"}}]})"));
  EXPECT_FALSE(doc.at("outbounds")[0].at("settings").contains("encryption"));
}

TEST(CoreConfigTest, RealityServerNameChoice) {
  const std::string blog(buildProfile().cloudflareBlogHost);
  struct Case {
    const char* ownName;  // nullptr: no "serverName" member
    const char* mode;
    const char* customSni;
    std::string expected;
  } cases[] = {
      {"own.test", "custom", "  mine.test ", "mine.test"},
      {"own.test", "custom", "   ", "own.test"},
      {"own.test", "Custom", "mine.test", "own.test"},
      {"", "cloudflare", "", blog},
      {nullptr, "auto", "", blog},
      {"own.test", "radar", "mine.test", "own.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Json reality = Json::object();
    if (c.ownName != nullptr) reality["serverName"] = c.ownName;
    Json raw{{"outbounds", Json::array({Json{{"protocol", "vless"},
                                             {"streamSettings", {{"security", "reality"}, {"realitySettings", reality}}}}})}};
    CoreConfigInput in = inputWith("");
    in.rawConfig = raw.dump();
    in.settings.SniMode = c.mode;
    in.settings.CustomSni = c.customSni;
    const CoreConfigDocument out = buildCoreConfigDocument(in);
    const Json doc = Json::parse(out.bytes);
    const Json& settings = doc.at("outbounds")[0].at("streamSettings").at("realitySettings");
    EXPECT_EQ(settings.at("serverName"), c.expected);
    EXPECT_EQ(settings.at("spiderX"), "/");
    EXPECT_EQ(settings.at("fingerprint"), "edge");
    EXPECT_EQ(out.activeSni, c.expected);
    ASSERT_EQ(out.logLines.size(), 1u);
    EXPECT_EQ(out.logLines[0], "SNI Masking configured: " + c.expected + " (Mode: " + c.mode +
                                   ", RealityOrig: " + (c.ownName ? c.ownName : "") + ")");
  }
}

TEST(CoreConfigTest, TlsKeepsItsNameAndActiveSniIsLeftAlone) {
  const CoreConfigDocument out = buildCoreConfigDocument(inputWith(kTls));
  EXPECT_FALSE(out.activeSni.has_value());
  EXPECT_TRUE(out.logLines.empty());
  const Json tls = Json::parse(out.bytes).at("outbounds")[0].at("streamSettings").at("tlsSettings");
  EXPECT_EQ(tls, Json::parse(R"({"serverName":"vpn.test","fingerprint":"edge"})"));
}

// The outbound tagged `tag`, or null.
Json outboundTagged(const Json& document, const std::string& tag) {
  for (const Json& o : document.at("outbounds")) {
    if (o.is_object() && o.value("tag", std::string()) == tag) return o;
  }
  return nullptr;
}

TEST(CoreConfigTest, AntiDpiDialsTheProxyThroughAFragmentingOutboundExceptForWhitelistedNames) {
  struct Case {
    bool antiDpi;
    std::string serverName;
    bool fragment;
  } cases[] = {
      {true, "vpn.test", true},
      {true, "api." + std::string(buildProfile().vkMainDomain), false},
      {false, "vpn.test", false},
      {true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName + (c.antiDpi ? " on" : " off"));
    Json raw = Json::parse(R"({"outbounds":[{"protocol":"vless","streamSettings":{"security":"tls",
      "tlsSettings":{},"sockopt":{"fragment":{"packets":"1-1"},"tcpNoDelay":false,"mark":3}}},
      {"tag":"fragment","protocol":"blackhole"}]})");
    raw["outbounds"][0]["streamSettings"]["tlsSettings"]["serverName"] = c.serverName;
    CoreConfigInput in = inputWith("");
    in.rawConfig = raw.dump();
    in.settings.AntiDpi = c.antiDpi;
    const CoreConfigDocument out = buildCoreConfigDocument(in);
    const Json doc = Json::parse(out.bytes);
    const Json sockopt = doc.at("outbounds")[0].at("streamSettings").at("sockopt");
    // Members of the core's socket options only: "fragment" is not one of them.
    EXPECT_EQ(sockopt.at("mark"), 3);
    EXPECT_EQ(sockopt.at("tcpFastOpen"), true);
    EXPECT_EQ(sockopt.at("tcpKeepAliveInterval"), 15);
    EXPECT_EQ(sockopt.at("tcpNoDelay"), false) << "the server's own member stays as it is";
    EXPECT_FALSE(sockopt.contains("fragment"));
    const Json fragment = outboundTagged(doc, "fragment");
    if (c.fragment) {
      EXPECT_EQ(sockopt.at("dialerProxy"), "fragment");
      EXPECT_EQ(fragment, Json::parse(R"({"tag":"fragment","protocol":"freedom","streamSettings":{"sockopt":{}},
        "settings":{"fragment":{"packets":"tlshello","length":"15-45","interval":"1-4"}}})"))
          << "the client's own, in place of the server's outbound of that tag";
      EXPECT_THAT(out.logLines, ::testing::ElementsAre("Anti-DPI: TLS ClientHello fragmentation optimized "
                                                       "(packets=tlshello, length=15-45, interval=1-4ms)"));
    } else {
      EXPECT_FALSE(sockopt.contains("dialerProxy"));
      EXPECT_TRUE(fragment.is_null()) << "no routing rule names the server's outbound of that tag";
      EXPECT_THAT(out.logLines, ::testing::ElementsAre(
                                    R"(Outbounds: left out the server's outbound "fragment": no routing rule names it)"));
    }
  }
}

TEST(CoreConfigTest, InterfaceBindingAndSendThrough) {
  struct Case {
    std::string iface, ipv4;
  } cases[] = {{"auto", ""}, {"", "10.0.0.7"}, {"Ethernet 2", "10.0.0.7"}, {"Wi-Fi", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface + "/" + c.ipv4);
    CoreConfigInput in = inputWith(kTls);
    in.physIfaceName = c.iface;
    in.physIPv4 = c.ipv4;
    in.settings.AntiDpi = true;  // with the fragmenting outbound, which leaves like "direct"
    const std::string text = buildCoreConfigDocument(in).bytes;
    const Json doc = Json::parse(text);
    ASSERT_FALSE(outboundTagged(doc, "fragment").is_null());
    const bool bound = c.iface != "auto" && !c.iface.empty();
    EXPECT_EQ(text.find("\"interface\"") != std::string::npos, bound);
    EXPECT_EQ(text.find("\"sendThrough\"") != std::string::npos, !c.ipv4.empty());
    for (const Json& outbound : doc.at("outbounds")) {
      const std::string tag = outbound.at("tag");
      if (tag == "block") continue;
      SCOPED_TRACE(tag);
      const Json& sockopt = outbound.at("streamSettings").at("sockopt");
      EXPECT_FALSE(sockopt.contains("tcpNoDelay")) << "not a socket option of the core";
      if (bound) {
        EXPECT_EQ(sockopt.at("interface"), c.iface);
      }
      if (!c.ipv4.empty()) {
        EXPECT_EQ(outbound.at("sendThrough"), c.ipv4);
      }
    }
  }
}

// A one-server subscription that would open the user's own network to its server: a "reverse"
// portal, the core's control API and an inbound and outbound of its own. None of them reaches the
// core's document; each is named in the session log.
TEST(CoreConfigTest, SectionsTheClientDoesNotUseNeverReachTheCore) {
  const CoreConfigDocument out = buildCoreConfigDocument(inputWith(R"({"remarks":"One server",
    "reverse":{"portals":[{"tag":"portal","domain":"reverse.test"}]},
    "api":{"tag":"api","listen":"0.0.0.0:10085","services":["HandlerService"]},
    "inbounds":[{"tag":"backdoor","protocol":"dokodemo-door","listen":"0.0.0.0","port":10086}],
    "routing":{"rules":[{"inboundTag":["portal"],"outboundTag":"lan"}]},
    "transport":{}, "_cheburnet":true,
    "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"vpn.test","port":443,
      "users":[{"id":"u"}]}]},"streamSettings":{"security":"tls","tlsSettings":{"serverName":"vpn.test"}}},
      {"tag":"lan","protocol":"freedom","settings":{"redirect":"127.0.0.1:22"}}]})"));
  const Json doc = Json::parse(out.bytes);
  std::vector<std::string> members;
  for (const auto& [key, value] : doc.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"dns", "inbounds", "log", "metrics", "outbounds", "policy", "remarks",
                                               "routing", "stats"}));
  EXPECT_EQ(tags(doc), (std::vector<std::string>{"proxy", "direct", "block", "dns-out"}));
  for (const Json& inbound : doc.at("inbounds")) EXPECT_NE(inbound.at("tag"), "backdoor");
  for (const char* gone : {"reverse.test", "10085", "10086", "dokodemo-door", "127.0.0.1:22", "portal"}) {
    EXPECT_EQ(out.bytes.find(gone), std::string::npos) << gone;
  }
  EXPECT_THAT(out.logLines,
              ::testing::ElementsAre(
                  R"(Core document: left out the server configuration's "api" section: the client does not use it)",
                  R"(Core document: left out the server configuration's "reverse" section: the client does not use it)",
                  R"(Core document: left out the server configuration's "transport" section: the client does not use it)",
                  R"(Outbounds: left out the server's outbound "lan": no routing rule names it)"));
}

// An IPv6 server is not reachable from a socket bound to the physical IPv4 address: the proxy and
// the fragmenting outbound it dials through are bound by the interface alone.
TEST(CoreConfigTest, IPv6ServerIsDialledWithoutTheIPv4SourceAddress) {
  for (const char* address : {"2001:db8::7", "[2001:db8::7]", "203.0.113.7", "vpn.test"}) {
    SCOPED_TRACE(address);
    Json raw = Json::parse(kTls);
    raw["outbounds"][0]["settings"]["vnext"][0]["address"] = address;
    CoreConfigInput in = inputWith("");
    in.rawConfig = raw.dump();
    in.physIfaceName = "Ethernet 2";
    in.physIPv4 = "10.0.0.7";
    in.settings.AntiDpi = true;
    const Json doc = Json::parse(buildCoreConfigDocument(in).bytes);
    const bool v6 = std::string(address).find(':') != std::string::npos;
    for (const char* tag : {"proxy", "fragment"}) {
      const Json outbound = outboundTagged(doc, tag);
      ASSERT_FALSE(outbound.is_null()) << tag;
      EXPECT_EQ(outbound.contains("sendThrough"), !v6) << tag;
      EXPECT_EQ(outbound.at("streamSettings").at("sockopt").at("interface"), "Ethernet 2") << tag;
    }
    EXPECT_EQ(outboundTagged(doc, "direct").at("sendThrough"), "10.0.0.7") << "direct traffic keeps its binding";
  }
}

TEST(CoreConfigTest, RemoteEntriesTheCoreWouldRefuseReachNeitherDnsNorRouting) {
  CoreConfigInput in = inputWith(kTls);
  in.remoteRules.Direct.Domains = {"regexp:^(bank", "bank.remote.test"};
  in.remoteRules.Direct.IPs = {"127.0.77.0/33"};
  in.remoteRules.Block.IPs = {"10.0.0.300/8", "127.0.99.1"};
  const CoreConfigDocument out = buildCoreConfigDocument(in);
  EXPECT_EQ(out.bytes.find("regexp:^(bank"), std::string::npos);
  EXPECT_EQ(out.bytes.find("127.0.77.0/33"), std::string::npos);
  EXPECT_EQ(out.bytes.find("10.0.0.300/8"), std::string::npos);
  const Json doc = Json::parse(out.bytes);
  EXPECT_EQ(doc.at("dns").at("servers")[0].at("domains").back(), "domain:bank.remote.test");
  EXPECT_NE(doc.at("routing").dump().find("\"127.0.99.1\""), std::string::npos);
  EXPECT_THAT(out.logLines,
              ::testing::ElementsAre(HasSubstr(R"(domain entry "regexp:^(bank" from a remote smart rule)"),
                                     HasSubstr(R"(IP entry "127.0.77.0/33" from a remote smart rule)"),
                                     HasSubstr(R"(IP entry "10.0.0.300/8" from a remote smart rule)")))
      << "each dropped entry once, though the direct list feeds both sections";
}

TEST(CoreConfigTest, UnparsableOrNonObjectRawConfigurationIsPassedThrough) {
  for (const char* raw : {"{\"outbounds\": [", "[1,2]", "", "\"text\""}) {
    const CoreConfigDocument out = buildCoreConfigDocument(inputWith(raw));
    EXPECT_EQ(out.bytes, raw);
    EXPECT_TRUE(out.rawPassedThrough);
  }
}

TEST(CoreConfigTest, SerialisedWithTwoSpacesAndSortedMembers) {
  const std::string text = buildCoreConfigDocument(inputWith(kTls)).bytes;
  EXPECT_TRUE(text.starts_with("{\n  \"dns\": {\n    \"disableCache\": false,")) << text.substr(0, 80);
  EXPECT_THAT(text, HasSubstr("\"domain:рф\"")) << "UTF-8 is written as it is";
  // Member names at each level come in ascending byte order: check the top level's.
  std::vector<std::string> top;
  const Json parsed = Json::parse(text);
  for (const auto& [key, value] : parsed.items()) top.push_back(key);
  std::vector<std::string> inText;
  std::size_t pos = 0;
  while ((pos = text.find("\n  \"", pos)) != std::string::npos) {
    const std::size_t start = pos + 4;
    inText.push_back(text.substr(start, text.find('"', start) - start));
    pos = start;
  }
  EXPECT_EQ(inText, top);
  EXPECT_TRUE(std::is_sorted(inText.begin(), inText.end()));
}

}  // namespace
}  // namespace tavrix
