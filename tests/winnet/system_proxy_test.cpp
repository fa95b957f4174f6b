// The system proxy on the simulated registry: what each operation leaves in the desktop user's
// Internet options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "profile/build_profile.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"
#include "winnet/system_proxy.h"

namespace tavrix {
namespace {

using platform::Hive;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kLocalList =
    "localhost;127.0.0.1;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

std::string russiaList() {
  std::string out = "*.ru;*.xn--p1ai;*.su";
  for (std::string_view pattern : buildProfile().russiaBypassPatterns) out += ";" + std::string(pattern);
  return out;
}

// What the Internet Settings key holds; nullopt for a missing value.
struct ProxyValues {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> pac;
  bool operator==(const ProxyValues&) const = default;
};

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sid = sim::userSid();
    // The desktop user's profile has its Internet options key.
    ASSERT_TRUE(platform::regCreateKey(Hive::Users, keyPath()));
  }

  std::string keyPath() const { return sid + "\\" + kInternetSettingsPath; }

  ProxyValues read(Hive hive = Hive::Users, std::optional<std::string> path = std::nullopt) const {
    const std::string key = path.value_or(keyPath());
    auto text = [&](const char* name) -> std::optional<std::string> {
      auto v = platform::regGetString(hive, key, name);
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    auto enable = platform::regGetDword(hive, key, "ProxyEnable");
    return ProxyValues{enable ? std::optional<std::uint32_t>(*enable) : std::nullopt, text("ProxyServer"),
                       text("ProxyOverride"), text("AutoConfigURL")};
  }

  void write(const ProxyValues& values) const {
    if (values.enable) {
      ASSERT_TRUE(platform::regSetDword(Hive::Users, keyPath(), "ProxyEnable", *values.enable));
    }
    if (values.server) {
      ASSERT_TRUE(platform::regSetString(Hive::Users, keyPath(), "ProxyServer", *values.server));
    }
    if (values.bypass) {
      ASSERT_TRUE(platform::regSetString(Hive::Users, keyPath(), "ProxyOverride", *values.bypass));
    }
    if (values.pac) {
      ASSERT_TRUE(platform::regSetString(Hive::Users, keyPath(), "AutoConfigURL", *values.pac));
    }
  }

  testing::ScopedSimHost host;
  std::string sid;
};

TEST_F(SystemProxyTest, SetWritesServerAndTheBypassListForEachCombination) {
  struct Case {
    std::string name;
    bool russia;
    std::string rules;
    std::string expected;
  };
  const std::string local = kLocalList;
  const std::vector<Case> cases = {
      {"local only", false, "", local + ";<local>"},
      {"with Russia", true, "", local + ";" + russiaList() + ";<local>"},
      {"with the user's rules", false, "nas.lan\n10.0.0.0/8\n# note\ngeoip:ru\n",
       local + ";*.nas.lan;nas.lan;10.0.0.0/8;<local>"},
      {"all three", true, "domain:Printer.Home.Arpa\n1.2.3.4\n*.test",
       local + ";" + russiaList() + ";*.printer.home.arpa;printer.home.arpa;1.2.3.4;*.test;<local>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetSystemProxyWithDirect(kLocalProxyServer, c.russia, c.rules));
    EXPECT_EQ(read(), (ProxyValues{1u, std::string(kLocalProxyServer), c.expected, std::nullopt}));
  }
  const auto notified = sim::winInetNotifications();
  ASSERT_EQ(notified.size(), 2 * cases.size());
  EXPECT_THAT(std::vector<std::uint32_t>(notified.begin(), notified.begin() + 2), ElementsAre(39u, 37u));
}

TEST_F(SystemProxyTest, ServerStringIsCompletedOnlyWhenEmptyOrBare) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kLocalProxyServer},
      {"127.0.0.1:18809", kLocalProxyServer},
      {"http=127.0.0.1:18809", "http=127.0.0.1:18809"},
  };
  for (const auto& [given, stored] : cases) {
    ASSERT_TRUE(SetSystemProxyWithDirect(given, false, ""));
    EXPECT_EQ(read().server, stored) << given;
  }
}

TEST(DirectRulesBypass, EachRuleLineGivesItsEntries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nas.lan", "*.nas.lan;nas.lan;<local>"},
      {"domain:Printer.Home.Arpa", "*.printer.home.arpa;printer.home.arpa;<local>"},
      {"geoip:ru", "<local>"},
      {"# a comment", "<local>"},
      {"10.0.0.0/8", "10.0.0.0/8;<local>"},
      {"1.2.3.4", "1.2.3.4;<local>"},
      {"*.test", "*.test;<local>"},
      {"keyword:abc", "<local>"},
      {"geosite:category-ru", "*.category-ru;category-ru;<local>"},
      {"a.lan,b.lan", "*.a.lan;b.lan;a.lan;<local>"},
      {"  full:exact.lan  ", "*.exact.lan;exact.lan;<local>"},
      {"domain:", "<local>"},
      {"::1", "<local>"},
      {"<LOCAL>", "*.<local>;<local>"},
  };
  for (const auto& [rule, expected] : cases) {
    EXPECT_EQ(buildSafeProxyOverride({directRulesBypassEntries(rule)}), expected) << rule;
  }
}

TEST(SafeProxyOverride, CleansSplitsAndDeduplicates) {
  EXPECT_EQ(buildSafeProxyOverride({{" \"A.lan\" ", "b.lan;'c.lan'\r\nd.lan", "`e.lan`"}, {"a.lan", "<local>"}, {}}),
            "a.lan;b.lan;c.lan;d.lan;e.lan;<local>");
  EXPECT_EQ(buildSafeProxyOverride({}), "<local>");
}

TEST(SafeProxyOverride, StopsBeforeTheFirstEntryThatWouldPassTheBound) {
  // 19 entries of 99 characters take 1900 of 1992; the 20th does not fit, and nothing after it is
  // taken even when it would.
  std::vector<std::string> entries;
  for (int i = 0; i < 25; ++i) entries.push_back(std::string(96, 'a' + i % 26) + strf(".%02d", i));
  auto result = buildSafeProxyOverride({entries, {"x.lan"}});
  EXPECT_LE(result.size(), 1999u);
  EXPECT_TRUE(result.ends_with(";<local>"));
  EXPECT_EQ(std::count(result.begin(), result.end(), ';'), 19);
  EXPECT_EQ(result.find("x.lan"), std::string::npos);

  // Exactly at the bound: 19 * (99 + 1) + (91 + 1) = 1992, so the entry of 91 characters still fits.
  std::vector<std::string> exact(entries.begin(), entries.begin() + 19);
  const std::string last = "k." + std::string(89, 'z');
  exact.push_back(last);
  result = buildSafeProxyOverride({exact});
  EXPECT_EQ(result.size(), 1999u);
  EXPECT_TRUE(result.ends_with(last + ";<local>"));
  exact.back() += "z";  // one more character and it is dropped whole
  EXPECT_TRUE(buildSafeProxyOverride({exact}).ends_with(entries[18] + ";<local>"));
}

TEST_F(SystemProxyTest, ClearLeavesForeignProxiesAlone) {
  struct Case {
    std::string name;
    ProxyValues before;
    ProxyValues after;
  };
  const std::vector<Case> cases = {
      {"own proxy", {1u, kLocalProxyServer, "a;<local>", std::nullopt}, {0u, "", "a;<local>", std::nullopt}},
      {"mixed inbound", {1u, "127.0.0.1:18808", std::nullopt, std::nullopt}, {0u, "", std::nullopt, std::nullopt}},
      {"empty server", {1u, "", std::nullopt, std::nullopt}, {0u, "", std::nullopt, std::nullopt}},
      {"no server", {1u, std::nullopt, std::nullopt, std::nullopt}, {0u, "", std::nullopt, std::nullopt}},
      {"foreign proxy", {1u, "proxy.corp:3128", "*.corp", std::nullopt}, {1u, "proxy.corp:3128", "*.corp", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::regDeleteTree(Hive::Users, keyPath()));
    ASSERT_TRUE(platform::regCreateKey(Hive::Users, keyPath()));
    write(c.before);
    ASSERT_TRUE(ClearSystemProxy());
    EXPECT_EQ(read(), c.after);
  }
}

TEST_F(SystemProxyTest, ForcedResetClearsEverything) {
  write({1u, "proxy.corp:3128", "*.corp", "http://wpad/proxy.pac"});
  ASSERT_TRUE(ForceResetSystemProxy());
  EXPECT_EQ(read(), (ProxyValues{0u, "", "", std::nullopt}));
  EXPECT_THAT(sim::winInetNotifications(), ElementsAre(39u, 37u));
}

TEST_F(SystemProxyTest, ShutdownDeletesOnlyTheOwnServerAndSendsNoNotification) {
  write({1u, kLocalProxyServer, "a;<local>", std::nullopt});
  FastDisableProxyOnShutdown();
  EXPECT_EQ(read(), (ProxyValues{0u, std::nullopt, "a;<local>", std::nullopt}));
  write({1u, "proxy.corp:3128", std::nullopt, std::nullopt});
  FastDisableProxyOnShutdown();
  EXPECT_EQ(read().enable, 1u);
  EXPECT_EQ(read().server, "proxy.corp:3128");
  EXPECT_THAT(sim::winInetNotifications(), IsEmpty());
}

TEST_F(SystemProxyTest, ForeignProxyIsSuspendedForTunAndRestoredExactly) {
  const ProxyValues foreign{1u, "http=proxy.corp:3128;https=proxy.corp:3129", "*.corp;intranet;<local>", std::nullopt};
  write(foreign);
  SuspendSystemProxyForTun();
  EXPECT_EQ(read(), (ProxyValues{0u, foreign.server, foreign.bypass, std::nullopt}));
  // While TUN runs something else rewrites the bypass list; the restore puts the user's back.
  write({std::nullopt, std::nullopt, "changed", std::nullopt});
  RestoreSystemProxyAfterTun();
  EXPECT_EQ(read(), foreign);
  // The record is used once.
  write({0u, std::nullopt, std::nullopt, std::nullopt});
  RestoreSystemProxyAfterTun();
  EXPECT_EQ(read().enable, 0u);
}

TEST_F(SystemProxyTest, OwnProxyIsSwitchedOffForTunButNeverRestored) {
  write({1u, kLocalProxyServer, "a;<local>", std::nullopt});
  SuspendSystemProxyForTun();
  EXPECT_EQ(read().enable, 0u);
  RestoreSystemProxyAfterTun();
  EXPECT_EQ(read(), (ProxyValues{0u, kLocalProxyServer, "a;<local>", std::nullopt}));
}

TEST_F(SystemProxyTest, RestoreRetriesWhenTheKeyCannotBeOpened) {
  write({1u, "proxy.corp:3128", std::nullopt, std::nullopt});
  SuspendSystemProxyForTun();
  sim::setInteractiveUserSid("");  // no shell window, and the current user's key is gone too
  ASSERT_TRUE(platform::regDeleteTree(Hive::CurrentUser, kInternetSettingsPath));
  RestoreSystemProxyAfterTun();
  sim::setInteractiveUserSid(std::nullopt);
  ASSERT_TRUE(platform::regCreateKey(Hive::Users, keyPath()));
  RestoreSystemProxyAfterTun();
  EXPECT_EQ(read(), (ProxyValues{1u, "proxy.corp:3128", std::nullopt, std::nullopt}));
}

TEST_F(SystemProxyTest, ChangesLandInTheDesktopUsersHive) {
  const std::string otherSid = "S-1-5-21-1111111111-2222222222-3333333333-1105";
  sim::setInteractiveUserSid(otherSid);
  ASSERT_TRUE(SetSystemProxyWithDirect(kLocalProxyServer, false, ""));
  const std::string otherKey = otherSid + "\\" + kInternetSettingsPath;
  EXPECT_EQ(read(Hive::Users, otherKey).server, kLocalProxyServer);
  EXPECT_EQ(read(), ProxyValues{}) << "the elevated account's own hive is untouched";

  // Without a shell window the current user's hive is used.
  sim::setInteractiveUserSid("");
  ASSERT_TRUE(ForceResetSystemProxy());
  EXPECT_EQ(read(Hive::CurrentUser, kInternetSettingsPath).server, "");
  EXPECT_EQ(read(Hive::Users, otherKey).server, kLocalProxyServer);

  // Neither key exists: nothing is written and the error says so.
  ASSERT_TRUE(platform::regDeleteTree(Hive::CurrentUser, kInternetSettingsPath));
  auto set = SetSystemProxyWithDirect(kLocalProxyServer, false, "");
  ASSERT_FALSE(set.has_value());
  EXPECT_THAT(set.error().message, ::testing::HasSubstr("system proxy settings were left unchanged"));
  EXPECT_FALSE(platform::regKeyExists(Hive::CurrentUser, kInternetSettingsPath));
  EXPECT_FALSE(ClearSystemProxy().has_value());
}

TEST_F(SystemProxyTest, BootCleanupsTakeOnlyTheClientsOwnStaleProxy) {
  struct Case {
    std::string name;
    ProxyValues before;
    bool cleanedAtBoot;  // CleanupStaleSystemProxyOnBoot
    bool cleanedFast;    // CleanHangingProxyFast
  };
  const std::vector<Case> cases = {
      {"own proxy", {1u, kLocalProxyServer, "a", std::nullopt}, true, true},
      {"mixed inbound", {1u, "127.0.0.1:18808", std::nullopt, std::nullopt}, true, true},
      {"legacy port", {1u, "127.0.0.1:28809", std::nullopt, std::nullopt}, false, true},
      {"already off", {0u, kLocalProxyServer, std::nullopt, std::nullopt}, false, false},
      {"foreign proxy", {1u, "proxy.corp:3128", std::nullopt, std::nullopt}, false, false},
      {"foreign on the same port", {1u, "localhost:18809", std::nullopt, std::nullopt}, false, false},
      {"no server", {1u, std::nullopt, std::nullopt, std::nullopt}, false, false},
  };
  for (bool fast : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (fast ? " (fast)" : " (boot)"));
      ASSERT_TRUE(platform::regDeleteTree(Hive::Users, keyPath()));
      ASSERT_TRUE(platform::regCreateKey(Hive::Users, keyPath()));
      write(c.before);
      if (fast) {
        CleanHangingProxyFast();
      } else {
        CleanupStaleSystemProxyOnBoot();
      }
      ProxyValues expected = c.before;
      if (fast ? c.cleanedFast : c.cleanedAtBoot) {
        expected.enable = 0u;
        expected.server = "";
      }
      EXPECT_EQ(read(), expected);
    }
  }
}

TEST_F(SystemProxyTest, BootCleanupDeletesTheLegacyCaptureRoutes) {
  sim::setAdmin(true);
  sim::shapeOneEthernet();
  sim::addAdapter({30, "tavrix_tun", "Wintun Userspace Tunnel", {"10.255.199.1/30"}, "", true, 0});
  for (auto [dest, mask] : {std::pair{"0.0.0.0", "0.0.0.0"}, {"0.0.0.0", "128.0.0.0"}, {"128.0.0.0", "128.0.0.0"}}) {
    sim::addRoute({dest, mask, "10.255.199.2", 30, 1});
  }
  CleanupStaleSystemProxyOnBoot();
  for (const auto& route : sim::routes()) EXPECT_NE(route.gateway, "10.255.199.2") << route.destination;
  const auto runs = sim::commandRuns();
  // The three legacy routes, then the IPv6 leak rule a crashed run may have left.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_THAT(runs[0].args, ElementsAre("delete", "0.0.0.0", "10.255.199.2"));
  EXPECT_THAT(runs[1].args, ElementsAre("delete", "0.0.0.0", "mask", "128.0.0.0", "10.255.199.2"));
  EXPECT_THAT(runs[2].args, ElementsAre("delete", "128.0.0.0", "mask", "128.0.0.0", "10.255.199.2"));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].program, "route");
    EXPECT_EQ(runs[i].limitMs, 500);
  }
  EXPECT_EQ(runs[3].program, "netsh");
  EXPECT_THAT(runs[3].args, ElementsAre("advfirewall", "firewall", "delete", "rule", "name=Tavrix_Block_IPv6_Leak"));
  CleanHangingProxyBackgroundWithKS(false);
  // The background clean-up deletes the same three routes; its netsh runs are the kill switch's.
  const auto after = sim::commandRuns();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& run) { return run.program == "route"; }), 6);
}

TEST_F(SystemProxyTest, KillSwitchSettingIsReadFromTheSettingsFile) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {R"({"killSwitch":true,"routingMode":"smart"})", true},
      {R"({"killSwitch":false})", false},
      {R"({"killSwitch":"yes"})", false},
      {"not json", false},
      {"[true]", false},
  };
  const auto file = GetSafeAppDir() / "settings.json";
  for (const auto& [content, expected] : cases) {
    std::filesystem::remove(file);
    if (content) {
      ASSERT_TRUE(platform::writeFile(file, *content));
    }
    EXPECT_EQ(IsKillSwitchEnabledInSettings(), expected) << content.value_or("<no file>");
  }
}

TEST_F(SystemProxyTest, ProxyLeftByAKilledClientIsCleanedAtTheNextStart) {
  // The user's own proxy of another program must survive a crash clean-up untouched.
  testing::HelperProcess client({"set-system-proxy"});
  ASSERT_EQ(client.readLine().value_or("<no answer>"), "set");
  EXPECT_EQ(read().enable, 1u);
  EXPECT_EQ(read().server, kLocalProxyServer);
  client.kill();  // SIGKILL: nothing of the client's own clean-up runs

  CleanupStaleSystemProxyOnBoot();
  EXPECT_EQ(read().enable, 0u);
  EXPECT_EQ(read().server, "");

  write({1u, "proxy.corp:3128", "*.corp", std::nullopt});
  testing::HelperProcess second({"set-system-proxy"});
  ASSERT_EQ(second.readLine().value_or("<no answer>"), "set");
  second.kill();
  // The client overwrote the server; at the next start it is its own proxy and is cleaned.
  CleanupStaleSystemProxyOnBoot();
  CleanHangingProxyFast();
  EXPECT_EQ(read().enable, 0u);

  write({1u, "proxy.corp:3128", "*.corp", std::nullopt});
  CleanupStaleSystemProxyOnBoot();
  CleanHangingProxyFast();
  EXPECT_EQ(read(), (ProxyValues{1u, "proxy.corp:3128", "*.corp", std::nullopt}));
}

}  // namespace
}  // namespace tavrix
