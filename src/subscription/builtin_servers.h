#pragma once
// The service's own servers, known at build time: the table shown when no usable list exists and
// the six share links installed for a user whose id is known.
#include <string>
#include <string_view>
#include <vector>

#include "model/server_types.h"

namespace tavrix {

// The six built-in rows (the same as XrayManager::GetDefaultServers).
std::vector<ServerProfile> builtInServerTable();

// The six built-in share links for a user id, row by row as the table.
std::vector<std::string> builtInShareLinks(std::string_view userId);

}  // namespace tavrix
