#pragma once
// The application's folders.
#include <filesystem>

namespace tavrix {

// The user's roaming application-data folder; never fails.
std::filesystem::path GetUserAppDataDir();
// "TavrixVPN" in the user data folder; creates it and its "logs" sub-folder on every call.
std::filesystem::path GetSafeAppDir();
// The application folder, with the web view data folder prepared and the environment set.
std::filesystem::path EnsureSafeEnvironment();
// Folder of the running program file, or `fallback` when it cannot be determined.
std::filesystem::path executableDir(const std::filesystem::path& fallback);

}  // namespace tavrix
