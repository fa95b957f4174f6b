#pragma once
// Windows data protection (CryptProtectData / CryptUnprotectData) for the current user:
// protected bytes open only for the same user on the same machine.
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix::platform {

// Whether the protection functions exist on this system.
bool dataProtectionAvailable();
// Errors carry the system's message text.
Result<std::string> cryptProtectData(std::string_view plain);
Result<std::string> cryptUnprotectData(std::string_view blob);

}  // namespace tavrix::platform
