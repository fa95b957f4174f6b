#pragma once
// What a settings change from the page or a backup import means: the values carried over from
// the current settings, and the actions the change asks for.
#include "model/settings.h"

namespace tavrix {

// Fills in the values the page may leave out, from the current settings.
AppSettings carryOverSettings(const AppSettings& current, AppSettings incoming);

// Whether any field that shapes the running core's routing differs (lists compared in order).
bool routingSettingsDiffer(const AppSettings& a, const AppSettings& b);

enum class KillSwitchAction { None, Enable, Disable };

// EnsureOn: autostart stays on; the logon task is checked (off the manager lock) and
// re-created when it went missing.
enum class AutoStartAction { None, Enable, Disable, EnsureOn };

struct SettingsActions {
  AutoStartAction autoStart = AutoStartAction::None;
  KillSwitchAction killSwitch = KillSwitchAction::None;
  bool hotReload = false;
  bool operator==(const SettingsActions&) const = default;
};

SettingsActions decideSettingsActions(const AppSettings& current, const AppSettings& next, bool isRunning);

}  // namespace tavrix
