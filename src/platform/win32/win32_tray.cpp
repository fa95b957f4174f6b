// The notification area icon, pop-up menus, hot keys and broadcast registrations on Windows:
// Shell_NotifyIconW, TrackPopupMenu, RegisterHotKey, RegisterWindowMessageW,
// ChangeWindowMessageFilterEx and RegisterSuspendResumeNotification (looked up at run time, since
// older systems lack them).
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <string>

#include "platform/tray.h"

#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "user32.lib")
#endif

namespace tavrix::platform {

using win32::procAddress;
using win32::widen;

namespace {

// Copies a UTF-8 text into a fixed UTF-16 field, cut to the field's size with its terminator.
template <std::size_t N>
void copyField(wchar_t (&field)[N], std::string_view utf8, std::size_t maxUnits) {
  const std::wstring wide = widen(cutToUtf16Units(utf8, std::min(maxUnits, N - 1)));
  std::wmemcpy(field, wide.c_str(), wide.size());
  field[wide.size()] = L'\0';
}

NOTIFYICONDATAW toRecord(const NotifyIconData& data) {
  NOTIFYICONDATAW record{};
  record.cbSize = sizeof(record);
  record.hWnd = reinterpret_cast<HWND>(data.owner);
  record.uID = data.id;
  record.uFlags = data.flags;
  record.uCallbackMessage = data.callbackMessage;
  record.hIcon = reinterpret_cast<HICON>(data.icon);
  copyField(record.szTip, data.tip, kTrayTipMax);
  copyField(record.szInfoTitle, data.infoTitle, kTrayInfoTitleMax);
  copyField(record.szInfo, data.info, kTrayInfoMax);
  record.dwInfoFlags = data.infoFlags;
  return record;
}

DWORD shellAction(TrayAction action) {
  switch (action) {
    case TrayAction::Add:
      return NIM_ADD;
    case TrayAction::Modify:
      return NIM_MODIFY;
    case TrayAction::Delete:
      return NIM_DELETE;
  }
  return NIM_MODIFY;
}

HMODULE user32() { return ::GetModuleHandleW(L"user32.dll"); }

}  // namespace

bool shellNotifyIcon(TrayAction action, const NotifyIconData& data) {
  NOTIFYICONDATAW record = toRecord(data);
  return ::Shell_NotifyIconW(shellAction(action), &record) != FALSE;
}

Handle createPopupMenu() { return reinterpret_cast<Handle>(::CreatePopupMenu()); }

bool appendMenu(Handle menu, std::uint32_t flags, std::uintptr_t id, std::string_view text) {
  const std::wstring wide = widen(text);
  return ::AppendMenuW(reinterpret_cast<HMENU>(menu), flags, id,
                       (flags & kMfSeparator) != 0 ? nullptr : wide.c_str()) != FALSE;
}

std::uintptr_t trackPopupMenu(Handle menu, std::uint32_t flags, int x, int y, Hwnd owner) {
  const BOOL chosen =
      ::TrackPopupMenu(reinterpret_cast<HMENU>(menu), flags, x, y, 0, reinterpret_cast<HWND>(owner), nullptr);
  return chosen > 0 ? static_cast<std::uintptr_t>(chosen) : 0;
}

bool destroyMenu(Handle menu) { return ::DestroyMenu(reinterpret_cast<HMENU>(menu)) != FALSE; }

bool getCursorPos(int& x, int& y) {
  POINT point{};
  if (!::GetCursorPos(&point)) return false;
  x = point.x;
  y = point.y;
  return true;
}

bool registerHotKey(Hwnd hwnd, int id, std::uint32_t modifiers, std::uint32_t virtualKey) {
  return ::RegisterHotKey(reinterpret_cast<HWND>(hwnd), id, modifiers, virtualKey) != FALSE;
}

bool unregisterHotKey(Hwnd hwnd, int id) { return ::UnregisterHotKey(reinterpret_cast<HWND>(hwnd), id) != FALSE; }

std::uint32_t registerWindowMessage(std::string_view name) {
  return ::RegisterWindowMessageW(widen(name).c_str());
}

bool changeWindowMessageFilter(Hwnd hwnd, std::uint32_t message, std::uint32_t action) {
  using ChangeFilterFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  static const auto change = procAddress<ChangeFilterFn>(user32(), "ChangeWindowMessageFilterEx");
  return change != nullptr && change(reinterpret_cast<HWND>(hwnd), message, action, nullptr) != FALSE;
}

bool registerSuspendResumeNotification(Hwnd hwnd) {
  using RegisterFn = void*(WINAPI*)(HANDLE, DWORD);
  static const auto registerNotification = procAddress<RegisterFn>(user32(), "RegisterSuspendResumeNotification");
  // DEVICE_NOTIFY_WINDOW_HANDLE (0): the recipient is a window. The registration lives as long as
  // the window; the program never ends it early.
  return registerNotification != nullptr && registerNotification(reinterpret_cast<HANDLE>(hwnd), 0) != nullptr;
}

}  // namespace tavrix::platform
