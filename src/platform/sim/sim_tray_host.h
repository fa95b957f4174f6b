#pragma once
// The simulated notification area, menus and hot keys, seen from tests: what the program put in
// the tray, which balloons and menus it showed, and the user's side (a menu choice, a hot key, an
// Explorer restart). The state lives in this process only, as the windows do.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace tavrix::sim {

struct TrayIconSnapshot {
  platform::Hwnd owner = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callbackMessage = 0;
  platform::Handle icon = 0;
  std::string tip;
};

struct BalloonRecord {
  std::uint32_t iconId = 0;
  std::string title;
  std::string text;
  std::uint32_t infoFlags = 0;
};

struct MenuItemSnapshot {
  std::uintptr_t id = 0;  // 0 for a separator
  std::string text;
  std::uint32_t flags = 0;
  bool operator==(const MenuItemSnapshot&) const = default;
};

struct HotKeyRecord {
  platform::Hwnd hwnd = 0;
  int id = 0;
  std::uint32_t modifiers = 0;
  std::uint32_t virtualKey = 0;
};

// The icons in the notification area now, in the order they were added.
std::vector<TrayIconSnapshot> trayIcons();
// Every balloon shown, oldest first.
std::vector<BalloonRecord> trayBalloons();
// Every menu shown with trackPopupMenu, oldest first, with its items at the time it was shown.
std::vector<std::vector<MenuItemSnapshot>> shownMenus();
// The command the next trackPopupMenu returns (as if the user clicked that item); without one a
// menu is dismissed (0).
void chooseNextMenuCommand(std::uintptr_t id);
// Makes the shell refuse (or accept again) icons being added.
void setTrayAddFails(bool fails);
// Explorer restarts: every icon is gone and each top-level window receives "TaskbarCreated".
void restartExplorer();

// The registered hot keys now.
std::vector<HotKeyRecord> hotKeys();
// Another program holds this combination: registering it fails.
void occupyHotKey(std::uint32_t modifiers, std::uint32_t virtualKey);
// The user presses the combination: WM_HOTKEY is posted to the window that registered it; false
// when nobody did.
bool pressHotKey(std::uint32_t modifiers, std::uint32_t virtualKey);

// The messages the window let through its message filter.
std::vector<std::uint32_t> allowedMessages(platform::Hwnd hwnd);
bool suspendResumeRegistered(platform::Hwnd hwnd);

// Forgets icons, balloons, menus, hot keys and the user's pending choices.
void resetTray();

}  // namespace tavrix::sim
