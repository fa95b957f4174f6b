#pragma once
// The boot log "boot_debug.log" in the application folder, rotated to "boot_debug.log.old".
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace tavrix {

inline constexpr std::uintmax_t kBootLogRotateAbove = 2097152;  // bytes

std::filesystem::path bootLogPath(const std::filesystem::path& appDir);
// Moves a log larger than the limit to ".old" (replacing the previous one); true when it did.
bool rotateBootLogIfNeeded(const std::filesystem::path& appDir);
// Rotates, then opens the log for appending (created when missing); nullptr when it cannot.
std::FILE* openBootLog(const std::filesystem::path& appDir);

}  // namespace tavrix
