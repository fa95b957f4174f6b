#pragma once
// The user who owns the desktop shell. An elevated client may run under another administrator's
// account; per-user settings that the desktop user sees live in that user's hive.
#include <string>

#include "common/result.h"

namespace tavrix::platform {

// The string form ("S-1-5-21-...") of the SID of the user owning the shell window
// (GetShellWindow, GetWindowThreadProcessId, the process token's TokenUser). An error when there
// is no shell window or any of the steps fails.
Result<std::string> interactiveUserSid();

// The account name of the user this process runs as (GetUserNameW); an error when it cannot be
// read.
Result<std::string> currentUserName();

}  // namespace tavrix::platform
