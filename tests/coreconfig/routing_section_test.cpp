// The routing section: rule order per mode, split tunnelling by program, user rules and the
// domain strategy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coreconfig/routing_section.h"
#include "model/settings.h"
#include "profile/build_profile.h"

namespace tavrix {
namespace {

using Strings = std::vector<std::string>;

struct Built {
  AppSettings settings = createdSettings();
  RemoteSmartRules remote;
  std::vector<Json> groupRules;
  Strings directDomains = {"domain:direct.test"};
  Strings directAddresses = {"127.0.53.2"};
  mutable Strings log;  // the session-log lines of the last section built

  Json section() const {
    log.clear();
    return buildRoutingSection({.settings = settings,
                                .remoteRules = remote,
                                .groupRules = groupRules,
                                .directDomainList = directDomains,
                                .directAddressList = directAddresses},
                               log);
  }
  Json rules() const { return section().at("rules"); }
};

Built inMode(const char* mode) {
  Built b;
  b.settings.RoutingMode = mode;
  b.settings.BypassLAN = false;
  return b;
}

bool isCatchAll(const Json& rule) {
  return rule.at("network") == "tcp,udp" && rule.at("outboundTag") == "proxy" && rule.size() == 3;
}

int countWithKey(const Json& rules, const char* key) {
  int n = 0;
  for (const Json& r : rules) n += r.contains(key) ? 1 : 0;
  return n;
}

TEST(RoutingSectionTest, GlobalModeIsTheHeadAndOneCatchAll) {
  const Json rules = inMode("global").rules();
  ASSERT_EQ(rules.size(), 12u);
  EXPECT_TRUE(isCatchAll(rules.back()));
  EXPECT_EQ(countWithKey(rules, "process"), 0);
  for (const Json& r : rules) EXPECT_EQ(r.at("type"), "field");
  EXPECT_EQ(rules[0], Json::parse(R"({"type":"field","ip":["10.255.199.2","fd00:1::2"],"port":"853","outboundTag":"block"})"));
  EXPECT_EQ(rules[9].at("ip"), Json::array({"127.0.53.2"}));
  EXPECT_EQ(rules[9].at("outboundTag"), "direct");
  EXPECT_EQ(rules[10], Json::parse(R"({"type":"field","network":"udp","port":"443","outboundTag":"block"})"));
}

TEST(RoutingSectionTest, SmartModeWithNothingOptionalHasThirtyTwoRules) {
  const Json rules = inMode("smart").rules();
  ASSERT_EQ(rules.size(), 32u);
  EXPECT_EQ(rules[10].at("process").size(), 43u);
  EXPECT_EQ(rules[10].at("outboundTag"), "direct");
  EXPECT_EQ(rules[12].at("domain").size(), 20u) << "remote-desktop domains";
  EXPECT_EQ(rules[13].at("domain").size(), 4u) << "multiplayer networking";
  EXPECT_EQ(rules[19].at("domain").size(), 24u) << "domestic essentials";
  EXPECT_EQ(rules[20].at("domain").size(), 9u) << "game downloads";
  EXPECT_EQ(rules[21].at("domain").size(), 12u) << "Riot Games";
  EXPECT_EQ(rules[21].at("domain")[0], "geosite:riot");
  EXPECT_EQ(rules[25].at("domain").size(), 23u) << "proxied services";
  EXPECT_EQ(rules[25].at("outboundTag"), "proxy");
  EXPECT_EQ(rules[29].at("domain"), Json::array({"domain:direct.test"}));
  EXPECT_EQ(rules[30].at("ip").front(), "geoip:ru") << "no LAN ranges without BypassLAN";
  EXPECT_EQ(rules[30].at("ip").size(), 5u);
  EXPECT_TRUE(isCatchAll(rules[31]));
}

TEST(RoutingSectionTest, DiscordDirectTogglesOnlyTheVoiceRules) {
  for (const char* mode : {"smart", "custom"}) {
    SCOPED_TRACE(mode);
    Built off = inMode(mode);
    off.settings.CustomJson = R"([{"network":"tcp","outboundTag":"direct"}])";
    Built on = off;
    on.settings.DiscordDirect = true;
    const Json a = off.rules(), b = on.rules();
    ASSERT_EQ(a.size(), b.size());
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == b[i]) continue;
      changed.push_back(i);
      EXPECT_EQ(a[i].at("outboundTag"), "proxy");
      EXPECT_EQ(b[i].at("outboundTag"), "direct");
    }
    // N15 and N16, plus the tail's voice rule in custom mode.
    EXPECT_EQ(changed.size(), std::string(mode) == "custom" ? 3u : 2u);
  }
}

TEST(RoutingSectionTest, RemoteRulesGoToTheHeadEverywhereAndToTheMiddleOnlyInSmartMode) {
  RemoteSmartRules remote;
  remote.Block.Domains = {"ads.test", " "};
  remote.Block.IPs = {"127.0.99.0/24"};
  remote.Direct.Domains = {"bank.test"};
  remote.Proxy.IPs = {"127.0.88.0/24"};
  for (const char* mode : {"smart", "global", "turbo"}) {
    SCOPED_TRACE(mode);
    Built b = inMode(mode);
    b.remote = remote;
    const Json rules = b.rules();
    const std::size_t first = std::string(mode) == "global" ? 11 : 12;  // after H12
    EXPECT_EQ(rules[first], Json::parse(R"({"type":"field","domain":["domain:ads.test"],"outboundTag":"block"})"));
    EXPECT_EQ(rules[first + 1], Json::parse(R"({"type":"field","ip":["127.0.99.0/24"],"outboundTag":"block"})"));
    bool hasDirectBank = false, hasProxyIps = false;
    for (const Json& r : rules) {
      hasDirectBank = hasDirectBank || (r.contains("domain") && r.at("domain") == Json::array({"domain:bank.test"}));
      hasProxyIps = hasProxyIps || (r.contains("ip") && r.at("ip") == Json::array({"127.0.88.0/24"}));
    }
    EXPECT_EQ(hasDirectBank, std::string(mode) == "smart");
    EXPECT_EQ(hasProxyIps, std::string(mode) == "smart");
  }
}

TEST(RoutingSectionTest, ExpandSplitProcessNames) {
  struct Case {
    Strings names;
    bool include;
    Strings expected;
  } cases[] = {
      {{R"(C:\Program Files (x86)\Steam\steam.exe)"},
       true,
       {"Steam.exe", "cs2.exe", "dota2.exe", "steam", "steam.exe", "steamservice.exe", "steamwebhelper.exe"}},
      {{"Discord"}, false, {}},
      {{"Discord"}, true, {"Discord", "Discord.exe", "discord", "discord.exe", "discordcanary.exe", "discordptb.exe"}},
      {{" \"Telegram.EXE\" "}, false,
       {"64gram.exe", "Telegram", "Telegram.exe", "ayugram.exe", "telegram", "telegram-desktop", "telegram.exe"}},
      // Names that mix cases reach the core as the user wrote them: it compares program names exactly.
      {{"WhatsApp.exe"}, true, {"WhatsApp", "WhatsApp.exe", "Whatsapp.exe", "whatsapp", "whatsapp.exe"}},
      {{R"(C:\Program Files\qBittorrent\qBittorrent.exe)", "uTorrent"}, false,
       {"Qbittorrent.exe", "Utorrent.exe", "qBittorrent", "qBittorrent.exe", "qbittorrent", "qbittorrent.exe",
        "uTorrent", "uTorrent.exe", "utorrent", "utorrent.exe"}},
      {{"`sbol`", "'  '", "", "C:/x/", "."}, false, {"Sbol.exe", "sbol", "sbol.exe", "sberbank.exe", "Sberbank.exe"}},
      {{"my-edge-tool"}, false, {"My-edge-tool.exe", "msedge.exe", "my-edge-tool", "my-edge-tool.exe"}},
      {{".exe"}, false, {".exe"}},
      {{"2gis.exe", "2gis.exe"}, false, {"2GIS.exe", "2gis", "2gis.exe", "dgis.exe"}},
  };
  for (const Case& c : cases) {
    Strings expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expandSplitProcessNames(c.names, c.include), expected) << ::testing::PrintToString(c.names);
  }
}

TEST(RoutingSectionTest, SplitTunnellingRules) {
  // Exclusion: the listed programs go direct right before the tail.
  Built exclude = inMode("smart");
  exclude.settings.SplitTunneling = true;
  exclude.settings.SplitMode = "exclude";
  exclude.settings.SplitApps = {"game.exe"};
  Json rules = exclude.rules();
  ASSERT_EQ(rules.size(), 33u);
  EXPECT_EQ(rules[29], Json::parse(R"({"type":"field","process":["Game.exe","game","game.exe"],"outboundTag":"direct"})"));

  exclude.settings.SplitApps = {"Discord"};
  EXPECT_EQ(exclude.rules().size(), 32u) << "no exclusion rule when every name is skipped";
  exclude.settings.SplitApps = {};
  exclude.settings.SplitMode = "include";
  EXPECT_EQ(exclude.rules().size(), 32u) << "an empty app list changes nothing";

  // Inclusion: only the listed programs use the tunnel.
  Built include = inMode("smart");
  include.settings.SplitTunneling = true;
  include.settings.SplitMode = "include";
  include.settings.SplitApps = {"Game.exe"};
  include.settings.BypassLAN = true;
  rules = include.rules();
  ASSERT_EQ(rules.size(), 33u) << "BypassLAN's head rule, then the three rules of the inclusion tail";
  EXPECT_EQ(rules[rules.size() - 3].at("ip").size(), 6u);
  EXPECT_EQ(rules[rules.size() - 3].at("ip")[0], "127.0.0.0/8");
  EXPECT_EQ(rules[rules.size() - 2],
            Json::parse(R"({"type":"field","process":["Game","Game.exe","game","game.exe"],"outboundTag":"proxy"})"));
  EXPECT_EQ(rules.back(), Json::parse(R"({"type":"field","network":"tcp,udp","outboundTag":"direct"})"));

  // Names that clean to nothing leave no program to tunnel: the rule would have an empty list,
  // which the core refuses as a rule without conditions, so it is left out (nothing is tunnelled).
  include.settings.SplitApps = {"  ", "\"\""};
  rules = include.rules();
  ASSERT_EQ(rules.size(), 32u);
  for (const Json& r : rules) EXPECT_NE(r.value("process", Json::array({"x"})), Json::array()) << r.dump();
  EXPECT_EQ(rules[rules.size() - 2].at("ip")[0], "127.0.0.0/8");
  EXPECT_EQ(rules.back(), Json::parse(R"({"type":"field","network":"tcp,udp","outboundTag":"direct"})"));

  include.settings.RoutingMode = "global";
  EXPECT_TRUE(isCatchAll(include.rules().back())) << "global mode ignores split tunnelling";
}

TEST(RoutingSectionTest, ConvertUserRule) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: dropped
    std::size_t logLines;
  } cases[] = {
      {R"({"enabled":false,"domain":["domain:a.test"]})", nullptr, 0},
      {R"({"outboundTag":"direct","domain":[],"port":""})", nullptr, 1},
      {R"({"network":"udp"})", R"({"type":"field","outboundTag":"proxy","network":"udp"})", 0},
      {R"({"enabled":"no","outboundTag":"my-tag","ip":["1.2.3.0/24"],"port":80,"remarks":"x"})",
       R"({"type":"field","outboundTag":"my-tag","ip":["1.2.3.0/24"]})", 0},
      {R"({"outboundTag":7,"process":["a.exe"],"protocol":["bittorrent"],"port":"1-2","domain":"x"})",
       R"({"type":"field","outboundTag":"proxy","process":["a.exe"],"protocol":["bittorrent"],"port":"1-2"})", 0},
      {R"({"outboundTag":"block"})", nullptr, 1},
      {R"("text")", nullptr, 1},
      // Entries the core would refuse go, each with a line; the rest of the rule stays.
      {R"({"outboundTag":"direct","ip":["10.0.0.300/8","127.0.5.0/24",5],"domain":["regexp:(a","full:b.test"]})",
       R"({"type":"field","outboundTag":"direct","ip":["127.0.5.0/24"],"domain":["full:b.test"]})", 3},
      {R"({"process":["a.exe",null],"protocol":[1]})", nullptr, 3},
      // Without its only usable entries, or with a port or network the core cannot read, the rule
      // would match more than it says: it goes as a whole.
      {R"({"outboundTag":"block","ip":["10.0.0.300/8"],"port":"443"})", nullptr, 2},
      {R"({"outboundTag":"block","domain":["domain:a.test"],"port":"80x"})", nullptr, 1},
      {R"({"outboundTag":"block","domain":["domain:a.test"],"network":"tcpx"})", nullptr, 1},
      {R"({"outboundTag":"block","port":"53,443,1000-2000","network":"tcp,udp"})",
       R"({"type":"field","outboundTag":"block","port":"53,443,1000-2000","network":"tcp,udp"})", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    const auto converted = convertUserRule(Json::parse(c.in), log);
    if (c.out == nullptr) {
      EXPECT_FALSE(converted.has_value()) << c.in;
    } else {
      ASSERT_TRUE(converted.has_value()) << c.in;
      EXPECT_EQ(*converted, Json::parse(c.out)) << c.in;
    }
    EXPECT_EQ(log.size(), c.logLines) << c.in << "\n" << ::testing::PrintToString(log);
  }
  EXPECT_TRUE(customJsonRuleObjects("  ").empty());
  EXPECT_TRUE(customJsonRuleObjects("{\"a\":1}").empty());
  EXPECT_TRUE(customJsonRuleObjects("[1, ").empty());
  EXPECT_EQ(customJsonRuleObjects("  [{\"network\":\"udp\"}, {}] ").size(), 2u);
}

TEST(RoutingSectionTest, UserRuleLogLinesNameWhatWasDropped) {
  std::vector<std::string> log;
  convertUserRule(Json::parse(R"({"ip":["10.0.0.300/8","127.0.0.1"],"domain":["regexp:(a","keyword:x"]})"), log);
  convertUserRule(Json::parse(R"({"ip":["::1/129"]})"), log);
  convertUserRule(Json::parse(R"({"domain":["a.test"],"port":"80x"})"), log);
  convertUserRule(Json::parse(R"({"domain":["a.test"],"network":"tcpx"})"), log);
  EXPECT_THAT(
      log, ::testing::ElementsAre(
               R"(Routing: dropped invalid domain entry "regexp:(a" from a user rule: missing closing ))",
               R"(Routing: dropped invalid IP entry "10.0.0.300/8" from a user rule: not an IP address)",
               R"(Routing: dropped invalid IP entry "::1/129" from a user rule: prefix length out of range)",
               R"(Routing: dropped a user rule: none of its "ip" entries is usable)",
               R"(Routing: dropped a user rule: its "port" value "80x" is not a list of ports and port ranges)",
               R"(Routing: dropped a user rule: its "network" value "tcpx" is not "tcp", "udp" or both)"));
}

TEST(RoutingSectionTest, RemoteRulesLoseTheEntriesTheCoreWouldRefuse) {
  RemoteSmartRules remote;
  remote.DomainStrategy = "IPOnDemand";
  remote.Block.IPs = {"10.0.0.300/8", "127.0.99.1"};
  remote.Block.Domains = {"ads.test", "regexp:^(ads"};
  remote.Direct.IPs = {"127.0.77.0/24", "geoip:ru"};
  remote.Direct.Domains = {"regexp:^cdn[0-9]+\\.test$", "regexp:(?<=x)y", " "};
  remote.Proxy.IPs = {"::1/129"};
  remote.Proxy.Domains = {"full:", "video.test"};
  std::vector<std::string> log;
  const RemoteSmartRules usable = usableRemoteRules(remote, log);
  EXPECT_EQ(usable.DomainStrategy, "IPOnDemand");
  EXPECT_EQ(usable.Block.IPs, Strings{"127.0.99.1"});
  EXPECT_EQ(usable.Block.Domains, Strings{"ads.test"});
  EXPECT_EQ(usable.Direct.IPs, (Strings{"127.0.77.0/24", "geoip:ru"}));
  EXPECT_EQ(usable.Direct.Domains, (Strings{"regexp:^cdn[0-9]+\\.test$", " "})) << "blank entries are the normaliser's";
  EXPECT_TRUE(usable.Proxy.IPs.empty());
  EXPECT_EQ(usable.Proxy.Domains, Strings{"video.test"});
  const std::string from = " from a remote smart rule: ";
  EXPECT_THAT(log, ::testing::ElementsAre(
                       R"(Routing: dropped invalid domain entry "regexp:(?<=x)y")" + from +
                           "invalid or unsupported Perl syntax",
                       R"(Routing: dropped invalid domain entry "full:")" + from + R"(nothing after "full:")",
                       R"(Routing: dropped invalid IP entry "::1/129")" + from + "prefix length out of range",
                       R"(Routing: dropped invalid domain entry "regexp:^(ads")" + from + "missing closing )",
                       R"(Routing: dropped invalid IP entry "10.0.0.300/8")" + from + "not an IP address"));

  // What is left makes the rules it made before; a list with nothing left makes no rule.
  Built b = inMode("smart");
  b.remote = usable;
  const Json rules = b.rules();
  for (const Json& r : rules) {
    EXPECT_FALSE(r.contains("ip") && r.at("ip").empty()) << r.dump();
    EXPECT_EQ(r.dump().find("300"), std::string::npos) << r.dump();
  }
}

TEST(RoutingSectionTest, CustomModeLogsTheUserRulesItDrops) {
  Built b = inMode("custom");
  b.groupRules = {Json::parse(R"({"outboundTag":"direct","ip":["10.0.0.300/8","127.0.55.0/24"]})"),
                  Json::parse(R"({"outboundTag":"block","port":"80x"})")};
  const Json rules = b.rules();
  EXPECT_EQ(rules[29], Json::parse(R"({"type":"field","ip":["127.0.55.0/24"],"outboundTag":"direct"})"));
  EXPECT_EQ(b.log.size(), 2u) << ::testing::PrintToString(b.log);
  for (const Json& r : rules) EXPECT_FALSE(r.contains("port") && r.at("port") == "80x");

  b.groupRules.clear();
  b.settings.CustomJson = R"([{"outboundTag":"block","domain":["regexp:a{2,1}"]}, 7])";
  b.rules();
  EXPECT_EQ(b.log.size(), 3u) << "the entry, its rule and the element that is no rule: "
                              << ::testing::PrintToString(b.log);
}

TEST(RoutingSectionTest, CustomModeTails) {
  Built b = inMode("custom");
  b.settings.CustomJson = R"([{"outboundTag":"block","domain":["domain:json.test"]}])";
  b.groupRules = {Json::parse(R"({"outboundTag":"direct","domain":["domain:group.test"]})")};
  b.settings.BypassLAN = true;
  Json rules = b.rules();
  // Head (13 with BypassLAN) + service block (17) + group rule + LAN + voice + loopback/LAN + catch-all.
  ASSERT_EQ(rules.size(), 13u + 17 + 5);
  EXPECT_EQ(rules[30].at("domain"), Json::array({"domain:group.test"}));
  EXPECT_EQ(rules[31].at("ip"), rules[33].at("ip"));
  EXPECT_EQ(rules[32].at("port"), "3478,5349,19294-19344,50000-65535");
  EXPECT_TRUE(isCatchAll(rules[34]));
  for (const Json& r : rules) EXPECT_NE(r.value("domain", Json::array()), Json::array({"domain:json.test"}));

  b.groupRules.clear();
  rules = b.rules();
  ASSERT_EQ(rules.size(), 13u + 17 + 4) << "the custom list, then voice, loopback/LAN and catch-all";
  EXPECT_EQ(rules[30].at("domain"), Json::array({"domain:json.test"}));

  b.settings.CustomJson = R"([{"enabled":false,"network":"tcp"}])";
  b.settings.BypassLAN = false;
  rules = b.rules();
  ASSERT_EQ(rules.size(), 12u + 17 + 2) << "no usable rule: loopback and the catch-all";
  EXPECT_EQ(rules[29].at("ip"), Json::array({"127.0.0.0/8"}));
  EXPECT_TRUE(isCatchAll(rules[30]));
}

TEST(RoutingSectionTest, DomainStrategy) {
  struct Case {
    const char* remote;
    const char* mode;
    const char* setting;
    const char* expected;
  } cases[] = {
      {"IPOnDemand", "smart", "AsIs", "IPOnDemand"}, {"", "smart", "AsIs", "IPIfNonMatch"},
      {"", "", "AsIs", "IPIfNonMatch"},             {"", "custom", "AsIs", "AsIs"},
      {"", "global", "", "IPIfNonMatch"},          {"", "global", "IPOnDemand", "IPOnDemand"},
      {"weird", "custom", "AsIs", "weird"},
  };
  for (const Case& c : cases) {
    Built b = inMode(c.mode);
    b.remote.DomainStrategy = c.remote;
    b.settings.DomainStrategy = c.setting;
    EXPECT_EQ(b.section().at("domainStrategy"), c.expected) << c.remote << "/" << c.mode << "/" << c.setting;
  }
}

TEST(RoutingSectionTest, DirectAddressListHasResolversServiceAddressAndIpServers) {
  const BuildProfile& p = buildProfile();
  std::vector<ServerProfile> servers(3);
  servers[0].Address = "name.test";
  servers[1].Address = "127.0.9.1";
  servers[2].Address = "::1";
  EXPECT_EQ(buildDirectAddressList(servers),
            (Strings{std::string(p.yandexResolverSafe), std::string(p.yandexResolverPrimary),
                     std::string(p.yandexResolverSecondary), std::string(p.domesticResolvers[0]),
                     std::string(p.domesticResolvers[1]), std::string(p.serviceFallbackIP), "127.0.9.1", "::1"}));
}

}  // namespace
}  // namespace tavrix
