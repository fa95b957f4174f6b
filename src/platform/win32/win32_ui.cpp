// Message boxes and the common file dialogs on Windows: MessageBoxW, GetOpenFileNameW, GetSaveFileNameW.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <commdlg.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui.h"

#ifdef _MSC_VER
#pragma comment(lib, "user32.lib")
#pragma comment(lib, "comdlg32.lib")
#endif

namespace tavrix::platform {

using win32::narrow;
using win32::widen;

namespace {

// "Label\0pattern\0...\0\0", as OPENFILENAME wants its filter.
std::wstring filterString(const std::vector<std::pair<std::string, std::string>>& filters) {
  std::wstring out;
  for (const auto& [label, pattern] : filters) {
    out += widen(label);
    out.push_back(L'\0');
    out += widen(pattern);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

DWORD dialogFlags(const FileDialogSpec& spec) {
  DWORD flags = OFN_EXPLORER | OFN_HIDEREADONLY;
  if (spec.fileMustExist) flags |= OFN_FILEMUSTEXIST;
  if (spec.pathMustExist) flags |= OFN_PATHMUSTEXIST;
  if (spec.confirmOverwrite) flags |= OFN_OVERWRITEPROMPT;
  if (spec.keepCurrentDirectory) flags |= OFN_NOCHANGEDIR;
  return flags;
}

}  // namespace

bool setProcessDpiAwarenessPerMonitorV2() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  static const auto setContext = win32::systemFunction<SetContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  return setContext != nullptr && setContext(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4))) != FALSE;
}

bool setProcessDpiAware() {
  using SetAwareFn = BOOL(WINAPI*)();
  static const auto setAware = win32::systemFunction<SetAwareFn>(L"user32.dll", "SetProcessDPIAware");
  return setAware != nullptr && setAware() != FALSE;
}

bool setCurrentProcessAppUserModelId(std::string_view id) {
  using SetAppIdFn = HRESULT(WINAPI*)(PCWSTR);
  static const auto setAppId = win32::systemFunction<SetAppIdFn>(L"shell32.dll", "SetCurrentProcessExplicitAppUserModelID");
  return setAppId != nullptr && SUCCEEDED(setAppId(widen(id).c_str()));
}

int messageBox(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t style) {
  return ::MessageBoxW(reinterpret_cast<HWND>(owner), widen(text).c_str(), widen(caption).c_str(), style);
}

std::string fileDialog(Hwnd owner, const FileDialogSpec& spec) {
  std::wstring file(32768, L'\0');
  const std::wstring initial = widen(spec.initialName);
  initial.copy(file.data(), std::min(initial.size(), file.size() - 1));
  const std::wstring filter = filterString(spec.filters);
  const std::wstring title = widen(spec.title);
  const std::wstring extension = widen(spec.defaultExtension);

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = reinterpret_cast<HWND>(owner);
  dialog.lpstrFilter = spec.filters.empty() ? nullptr : filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
  dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
  dialog.Flags = dialogFlags(spec);

  const BOOL chosen = spec.kind == FileDialogSpec::Kind::Save ? ::GetSaveFileNameW(&dialog) : ::GetOpenFileNameW(&dialog);
  if (!chosen) return {};
  return narrow(std::wstring_view(file.c_str()));
}

}  // namespace tavrix::platform
