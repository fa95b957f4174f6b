#pragma once
// Process-wide state that only the boot creates; read by the window and tray code.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace tavrix {

// The held single-instance mutex (0 when none).
extern std::atomic<platform::Handle> singleInstanceMutex;
extern std::atomic<bool> launchedFromAutostart;
extern std::atomic<bool> launchedMinimized;
extern std::atomic<bool> mainWindowShownAtBoot;
// Once set, window repair and message-loop code stop touching windows.
extern std::atomic<bool> appExiting;

// The process's argument list including the program path, as the boot received it.
void setProcessArguments(std::vector<std::string> argv);
const std::vector<std::string>& processArguments();

}  // namespace tavrix
