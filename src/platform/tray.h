#pragma once
// The notification area (tray) icon with its balloons, pop-up menus, global hot keys and the
// desktop's broadcast messages, shaped like shell32/user32 (Shell_NotifyIconW, TrackPopupMenu,
// RegisterHotKey, RegisterWindowMessageW, ChangeWindowMessageFilterEx,
// RegisterSuspendResumeNotification).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "platform/window.h"

namespace tavrix::platform {

// Shell_NotifyIconW actions.
enum class TrayAction : std::uint32_t { Add = 0, Modify = 1, Delete = 2 };

// NOTIFYICONDATAW flags and balloon icons.
inline constexpr std::uint32_t kNifMessage = 0x01;
inline constexpr std::uint32_t kNifIcon = 0x02;
inline constexpr std::uint32_t kNifTip = 0x04;
inline constexpr std::uint32_t kNifInfo = 0x10;
inline constexpr std::uint32_t kNiifInfo = 0x1;
inline constexpr std::uint32_t kNiifError = 0x3;

// The text limits of the record, in UTF-16 units without the terminator.
inline constexpr std::size_t kTrayTipMax = 127;
inline constexpr std::size_t kTrayInfoTitleMax = 63;
inline constexpr std::size_t kTrayInfoMax = 255;

// The size field of the full Unicode NOTIFYICONDATAW (976 bytes on 64-bit Windows).
inline constexpr std::uint32_t kNotifyIconDataSize = 976;

struct NotifyIconData {
  Hwnd owner = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callbackMessage = 0;
  Handle icon = 0;
  std::string tip;        // UTF-8; cut to kTrayTipMax units when applied
  std::string infoTitle;  // balloon title; cut to kTrayInfoTitleMax units
  std::string info;       // balloon text; cut to kTrayInfoMax units
  std::uint32_t infoFlags = 0;
};

// Shell_NotifyIconW; false when the shell refused.
bool shellNotifyIcon(TrayAction action, const NotifyIconData& data);

// The first `maxUnits` UTF-16 units of a UTF-8 text, never splitting a surrogate pair.
std::string cutToUtf16Units(std::string_view utf8, std::size_t maxUnits);

// Pop-up menus.
inline constexpr std::uint32_t kMfString = 0x0000;
inline constexpr std::uint32_t kMfGrayed = 0x0001;
inline constexpr std::uint32_t kMfDisabled = 0x0002;
inline constexpr std::uint32_t kMfChecked = 0x0008;
inline constexpr std::uint32_t kMfSeparator = 0x0800;
inline constexpr std::uint32_t kTpmReturnCmd = 0x0100;
inline constexpr std::uint32_t kTpmRightButton = 0x0002;

Handle createPopupMenu();
bool appendMenu(Handle menu, std::uint32_t flags, std::uintptr_t id, std::string_view text);
// Shows the menu at (x, y) and waits for the choice; with kTpmReturnCmd returns the chosen command
// id, 0 when the menu was dismissed.
std::uintptr_t trackPopupMenu(Handle menu, std::uint32_t flags, int x, int y, Hwnd owner);
bool destroyMenu(Handle menu);
bool getCursorPos(int& x, int& y);

// Global hot keys: WM_HOTKEY (wParam = id) reaches `hwnd` when the combination is pressed.
inline constexpr std::uint32_t kWmHotkey = 0x0312;
inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;
inline constexpr std::uint32_t kModNorepeat = 0x4000;
bool registerHotKey(Hwnd hwnd, int id, std::uint32_t modifiers, std::uint32_t virtualKey);
bool unregisterHotKey(Hwnd hwnd, int id);

// RegisterWindowMessageW: the same name gives the same id (0xC000-0xFFFF) in every process.
std::uint32_t registerWindowMessage(std::string_view name);
// ChangeWindowMessageFilterEx with MSGFLT_ALLOW (1): lets lower-integrity processes deliver the
// message to the window.
inline constexpr std::uint32_t kMsgfltAllow = 1;
bool changeWindowMessageFilter(Hwnd hwnd, std::uint32_t message, std::uint32_t action);

// Power and session broadcasts.
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr WParam kPbtApmSuspend = 4;
inline constexpr WParam kPbtApmResumeCritical = 6;
inline constexpr WParam kPbtApmResumeSuspend = 7;
inline constexpr WParam kPbtApmResumeAutomatic = 18;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmUser = 0x0400;
// RegisterSuspendResumeNotification for a window (flag 0); false when unavailable or refused.
bool registerSuspendResumeNotification(Hwnd hwnd);

}  // namespace tavrix::platform
