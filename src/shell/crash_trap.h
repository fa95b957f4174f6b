#pragma once
// Registration of native crash dumps with Windows Error Reporting.
#include <filesystem>

namespace tavrix {

inline constexpr const char* kLocalDumpsKey =
    "Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\Tavrix.exe";

// Starts a background task that registers the dumps; returns at once.
void InstallNativeCrashTrap(const std::filesystem::path& appDir);
// The registration itself: "logs" folder, DumpFolder, DumpCount 3, DumpType 1 (mini dump).
void registerLocalDumps(const std::filesystem::path& appDir);

}  // namespace tavrix
