#pragma once
// Message boxes, the common file dialogs and the process's identity for the desktop.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace tavrix::platform {

inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr int kIdOk = 1;

// The process's identity for the desktop. SetProcessDpiAwarenessContext(PER_MONITOR_AWARE_V2):
// false when the call does not exist or was refused (the awareness was set already).
bool setProcessDpiAwarenessPerMonitorV2();
// SetProcessDPIAware: false when the call does not exist or failed.
bool setProcessDpiAware();
// SetCurrentProcessExplicitAppUserModelID: taskbar grouping and the notifications' sender.
bool setCurrentProcessAppUserModelId(std::string_view id);

// MessageBoxW; returns the button pressed.
int messageBox(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t style);

struct FileDialogSpec {
  enum class Kind { Open, Save } kind = Kind::Open;
  std::string title;
  std::vector<std::pair<std::string, std::string>> filters;  // label -> pattern
  std::string defaultExtension;
  std::string initialName;
  bool fileMustExist = false;
  bool pathMustExist = false;
  bool confirmOverwrite = false;
  bool keepCurrentDirectory = false;
};

// GetOpenFileNameW / GetSaveFileNameW. Returns the chosen full path, or "" when cancelled.
std::string fileDialog(Hwnd owner, const FileDialogSpec& spec);

}  // namespace tavrix::platform
