#pragma once
// Well-known folders.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrix::platform {

// SHGetFolderPathW(CSIDL_APPDATA): the roaming application-data folder, when the call succeeds.
std::optional<std::filesystem::path> shellRoamingAppDataFolder();
// SHGetKnownFolderPath(FOLDERID_Downloads): the user's Downloads folder, when the call succeeds
// (the folder itself may still be missing).
std::optional<std::filesystem::path> downloadsFolder();
// GetTempPathW.
std::filesystem::path tempFolder();
// A fixed Windows path such as "C:\Program Files\X" as this system sees it.
std::filesystem::path fromWindowsPath(std::string_view windowsPath);

}  // namespace tavrix::platform
