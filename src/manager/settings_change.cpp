/*
 * Turns a pair of settings, current and incoming, into complete values and a list of actions.
 * These are pure functions: they take no lock and carry nothing out, so the caller applies the
 * result. Empty incoming values have to be filled in before the comparison, or a left-out field
 * would count as a change.
 */
#include "manager/settings_change.h"

#include <tuple>

namespace tavrix {

AppSettings carryOverSettings(const AppSettings& current, AppSettings incoming) {
  if (incoming.SubURL.empty()) incoming.SubURL = current.SubURL;
  if (incoming.DomainStrategy.empty()) {
    incoming.DomainStrategy =
        current.DomainStrategy.empty() ? std::string(kDefaultDomainStrategy) : current.DomainStrategy;
  }
  if (incoming.RoutingMode.empty()) {
    incoming.RoutingMode = current.RoutingMode.empty() ? std::string(kRoutingSmart) : current.RoutingMode;
  }
  // Runs after the fill-in, so a mode carried over from the current settings is normalised too.
  incoming.RoutingMode = normalizeRoutingMode(incoming.RoutingMode);
  if (incoming.CustomJson.empty()) incoming.CustomJson = current.CustomJson;
  if (incoming.AnonInstallID.empty()) incoming.AnonInstallID = current.AnonInstallID;
  // The month decides for both counters: with it empty, incoming byte counts are replaced even
  // when they are not zero.
  if (incoming.MonthlyMonth.empty()) {
    incoming.MonthlyMonth = current.MonthlyMonth;
    incoming.MonthlyBytesDown = current.MonthlyBytesDown;
    incoming.MonthlyBytesUp = current.MonthlyBytesUp;
  }
  if (incoming.LastPingTS == 0) incoming.LastPingTS = current.LastPingTS;
  return incoming;
}

namespace {

// The tuple holds references into `s`, so it must not outlive it. A routing field missing here
// would change without a hot reload.
auto routingFields(const AppSettings& s) {
  return std::tie(s.AntiDpi, s.DiscordDirect, s.DohDNS, s.MtuOptimization, s.BlockIPv6, s.DomainStrategy, s.SniMode,
                  s.CustomSni, s.RoutingMode, s.BypassLAN, s.CustomDirect, s.CustomProxy, s.CustomBlock, s.CustomJson,
                  s.SplitTunneling, s.SplitMode, s.SplitApps);
}

}  // namespace

bool routingSettingsDiffer(const AppSettings& a, const AppSettings& b) { return routingFields(a) != routingFields(b); }

SettingsActions decideSettingsActions(const AppSettings& current, const AppSettings& next, bool isRunning) {
  SettingsActions actions;
  if (next.AutoStart != current.AutoStart) {
    actions.autoStart = next.AutoStart ? AutoStartAction::Enable : AutoStartAction::Disable;
  } else if (next.AutoStart) {
    // Reached only when autostart was on and stays on; off to off leaves None.
    actions.autoStart = AutoStartAction::EnsureOn;
  }
  if (current.KillSwitch && !next.KillSwitch) actions.killSwitch = KillSwitchAction::Disable;
  if (!current.KillSwitch && next.KillSwitch) actions.killSwitch = KillSwitchAction::Enable;
  actions.hotReload = isRunning && routingSettingsDiffer(next, current);
  return actions;
}

}  // namespace tavrix
