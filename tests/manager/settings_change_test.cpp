// What a settings change carries over from the current settings and what it sets off.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "manager/settings_change.h"
#include "manager/xray_manager.h"
#include "shell/new_manager.h"
#include "profile/build_profile.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

AppSettings current() {
  AppSettings s = createdSettings();
  applyAfterLoadDefaults(s);
  s.SubURL = "https://app.tavrix.test/sub/current";
  s.RoutingMode = "custom";
  s.DomainStrategy = "AsIs";
  s.CustomJson = R"([{"name":"g"}])";
  s.AnonInstallID = "install-1";
  s.MonthlyMonth = "2026-12";
  s.MonthlyBytesDown = 1000;
  s.MonthlyBytesUp = 200;
  s.LastPingTS = 1765000000;
  s.SplitApps = {"a.exe", "b.exe"};
  return s;
}

TEST(CarryOver, EmptyValuesTheCurrentSettingsFillIn) {
  AppSettings incoming;  // what a page sends when it leaves these out
  incoming.AutoConnect = true;
  const AppSettings result = carryOverSettings(current(), incoming);
  EXPECT_EQ(result.SubURL, "https://app.tavrix.test/sub/current");
  EXPECT_EQ(result.RoutingMode, "custom");
  EXPECT_EQ(result.DomainStrategy, "AsIs");
  EXPECT_EQ(result.CustomJson, R"([{"name":"g"}])");
  EXPECT_EQ(result.AnonInstallID, "install-1");
  EXPECT_EQ(result.MonthlyMonth, "2026-12");
  EXPECT_EQ(result.MonthlyBytesDown, 1000u);
  EXPECT_EQ(result.MonthlyBytesUp, 200u);
  EXPECT_EQ(result.LastPingTS, 1765000000);
  // Everything else takes the new value as given.
  EXPECT_TRUE(result.AutoConnect);
  EXPECT_FALSE(result.AntiDpi);
  EXPECT_TRUE(result.SplitApps.empty());
  EXPECT_EQ(result.CustomDirect, "");
}

TEST(CarryOver, GivenValuesWin) {
  AppSettings incoming = current();
  incoming.SubURL = "https://app.tavrix.test/sub/new";
  incoming.RoutingMode = "global";
  incoming.MonthlyMonth = "2027-01";
  incoming.MonthlyBytesDown = 5;
  incoming.MonthlyBytesUp = 0;
  const AppSettings result = carryOverSettings(current(), incoming);
  EXPECT_EQ(result.SubURL, "https://app.tavrix.test/sub/new");
  EXPECT_EQ(result.RoutingMode, "global");
  EXPECT_EQ(result.MonthlyMonth, "2027-01");
  EXPECT_EQ(result.MonthlyBytesDown, 5u);
  EXPECT_EQ(result.MonthlyBytesUp, 0u) << "a given month brings its own counters";
}

TEST(CarryOver, FallbacksWhenTheCurrentValueIsEmptyTooAndUnknownModes) {
  AppSettings empty;
  EXPECT_EQ(carryOverSettings(empty, AppSettings{}).RoutingMode, "smart");
  EXPECT_EQ(carryOverSettings(empty, AppSettings{}).DomainStrategy, "IPIfNonMatch");
  AppSettings odd;
  odd.RoutingMode = "Global";
  EXPECT_EQ(carryOverSettings(current(), odd).RoutingMode, "smart");
}

struct ActionCase {
  const char* name;
  std::function<void(AppSettings&)> change;
  bool running;
  SettingsActions expected;
};

class SettingsActionsTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(SettingsActionsTest, Decides) {
  const AppSettings before = current();
  AppSettings after = before;
  GetParam().change(after);
  EXPECT_EQ(decideSettingsActions(before, after, GetParam().running), GetParam().expected);
}

SettingsActions reload() { return {.autoStart = AutoStartAction::None, .killSwitch = KillSwitchAction::None, .hotReload = true}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsActionsTest,
    ::testing::Values(
        ActionCase{"IdenticalWhileConnected", [](AppSettings&) {}, true, {}},
        ActionCase{"SplitAppsOrderWhileConnected",
                   [](AppSettings& s) { s.SplitApps = {"b.exe", "a.exe"}; }, true, reload()},
        ActionCase{"SplitAppsOrderWhileDisconnected",
                   [](AppSettings& s) { s.SplitApps = {"b.exe", "a.exe"}; }, false, {}},
        ActionCase{"KillSwitchOnWhileDisconnected", [](AppSettings& s) { s.KillSwitch = true; }, false,
                   {.killSwitch = KillSwitchAction::Enable}},
        ActionCase{"KillSwitchOnWhileConnectedDoesNotReload", [](AppSettings& s) { s.KillSwitch = true; }, true,
                   {.killSwitch = KillSwitchAction::Enable}},
        ActionCase{"AutoStartOn", [](AppSettings& s) { s.AutoStart = true; }, false,
                   {.autoStart = AutoStartAction::Enable}},
        ActionCase{"TunModeAndServerAreOnlyStored",
                   [](AppSettings& s) {
                     s.TunMode = true;
                     s.SelectedServer = 3;
                     s.AutoUpdate = true;
                     s.MinimizeToTray = false;
                   },
                   true, {}},
        ActionCase{"CustomSniWhileConnected", [](AppSettings& s) { s.CustomSni = "cdn.test"; }, true, reload()},
        ActionCase{"RoutingModeWhileConnected", [](AppSettings& s) { s.RoutingMode = "global"; }, true, reload()},
        ActionCase{"BlockIPv6WhileConnected", [](AppSettings& s) { s.BlockIPv6 = !s.BlockIPv6; }, true, reload()}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SettingsActions, KillSwitchOffAndAutoStartStayingOn) {
  AppSettings before = current();
  before.KillSwitch = true;
  before.AutoStart = true;
  AppSettings after = before;
  after.KillSwitch = false;
  const auto actions = decideSettingsActions(before, after, false);
  EXPECT_EQ(actions.killSwitch, KillSwitchAction::Disable);
  EXPECT_EQ(actions.autoStart, AutoStartAction::EnsureOn) << "a missing logon task is re-created";
  EXPECT_FALSE(actions.hotReload);
}

TEST(SettingsActions, EveryRoutingFieldTriggersAReload) {
  const std::vector<std::function<void(AppSettings&)>> changes{
      [](AppSettings& s) { s.AntiDpi = !s.AntiDpi; },
      [](AppSettings& s) { s.DiscordDirect = !s.DiscordDirect; },
      [](AppSettings& s) { s.DohDNS = "google"; },
      [](AppSettings& s) { s.MtuOptimization = !s.MtuOptimization; },
      [](AppSettings& s) { s.BlockIPv6 = !s.BlockIPv6; },
      [](AppSettings& s) { s.DomainStrategy = "IPOnDemand"; },
      [](AppSettings& s) { s.SniMode = "custom"; },
      [](AppSettings& s) { s.CustomSni = "x.test"; },
      [](AppSettings& s) { s.RoutingMode = "global"; },
      [](AppSettings& s) { s.BypassLAN = !s.BypassLAN; },
      [](AppSettings& s) { s.CustomDirect += "\ndomain:x.test"; },
      [](AppSettings& s) { s.CustomProxy += "\ndomain:x.test"; },
      [](AppSettings& s) { s.CustomBlock += "\ndomain:x.test"; },
      [](AppSettings& s) { s.CustomJson = "[]"; },
      [](AppSettings& s) { s.SplitTunneling = !s.SplitTunneling; },
      [](AppSettings& s) { s.SplitMode = "exclude"; },
      [](AppSettings& s) { s.SplitApps.push_back("c.exe"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    AppSettings after = current();
    changes[i](after);
    EXPECT_TRUE(decideSettingsActions(current(), after, true).hotReload) << "routing field #" << i;
  }
}

// The kill switch follows the setting at once, whether or not a connection is up.
TEST(SettingsActionsRun, KillSwitchIsArmedWithTheServerAddressesAndDisarmed) {
  testing::ScopedSimHost host;
  auto m = NewXrayManager();
  std::mutex mu;
  std::vector<std::string> calls;
  m->connectionHooks.enableKillSwitchIsolation = [&](const std::vector<std::string>& ips) {
    std::lock_guard lock(mu);
    calls.push_back("arm:" + (ips.empty() ? std::string() : ips.front()) + ":" + std::to_string(ips.size()));
  };
  m->connectionHooks.disableKillSwitchIsolation = [&] {
    std::lock_guard lock(mu);
    calls.push_back("disarm");
  };
  std::size_t expectedAddresses = 0;
  {
    std::lock_guard lock(m->mu);
    m->settings.KillSwitch = false;
    expectedAddresses = m->getServerIPsLocked().size();
  }
  ASSERT_GT(expectedAddresses, 0u);

  const auto callsSoFar = [&] {
    std::lock_guard lock(mu);
    return calls;
  };
  const auto waitForCalls = [&](std::size_t count) {
    return CancelToken::background().waitUntil([&] { return callsSoFar().size() >= count; }, std::chrono::seconds(10),
                                               std::chrono::milliseconds(5));
  };
  const std::string firstAddress(buildProfile().serviceFallbackIP);

  AppSettings s = m->GetSettings();
  s.KillSwitch = true;
  m->UpdateSettings(s);
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(callsSoFar(), (std::vector<std::string>{"arm:" + firstAddress + ":" + std::to_string(expectedAddresses)}));

  s.KillSwitch = false;
  m->UpdateSettings(s);
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(callsSoFar().back(), "disarm");

  // Switched on and off again at once: whatever order the two tasks run in, it ends disarmed.
  s.KillSwitch = true;
  m->UpdateSettings(s);
  s.KillSwitch = false;
  m->UpdateSettings(s);
  m->shutdownForTests();  // waits for the background tasks
  const std::vector<std::string> last = callsSoFar();
  EXPECT_EQ(last.back(), "disarm");
}

}  // namespace
}  // namespace tavrix
