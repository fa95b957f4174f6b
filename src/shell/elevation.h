#pragma once
// Restarting the client elevated through the UAC prompt.
#include <string>
#include <vector>

#include "common/result.h"

namespace tavrix {

// "--elevated" followed by every argument except "--elevated", each quoted.
std::string buildElevationParameters(const std::vector<std::string>& args);

// No error when already elevated; an error when elevation was tried before or the prompt was
// refused. On success the elevated copy takes over and this process ends with exit code 0.
Result<void> RestartAsAdmin();

}  // namespace tavrix
