#pragma once
// Message boxes and the common file dialogs.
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
