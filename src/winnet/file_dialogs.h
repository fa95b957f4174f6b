#pragma once
// The common file dialogs the client shows. Each returns the chosen full path, or "" when cancelled.
#include <string>

#include "platform/types.h"

namespace tavrix {

std::string SaveBackupFileDialog(platform::Hwnd owner);
std::string OpenBackupFileDialog(platform::Hwnd owner);

}  // namespace tavrix
