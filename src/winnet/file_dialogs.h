#pragma once
// The common file dialogs the client shows. Each returns the chosen full path, or "" when cancelled.
#include <string>

#include "platform/types.h"

namespace tavrix {

// The program picker of split tunnelling: the chosen file's base name ("app.exe"), "" when cancelled.
std::string SelectExecutableDialog(platform::Hwnd owner);
std::string SaveBackupFileDialog(platform::Hwnd owner);
std::string OpenBackupFileDialog(platform::Hwnd owner);

}  // namespace tavrix
