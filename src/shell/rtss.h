#pragma once
// Keeps the RivaTuner Statistics Server overlay from hooking the client and its browser processes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

inline constexpr std::string_view kRtssProfileText = "[Hooking]\r\nEnableHooking=0\r\n";

// The profile folders to look in, in order (duplicates are kept).
std::vector<std::filesystem::path> rtssProfileFolders();
// The profile file names for a program file's base name.
std::vector<std::string> rtssProfileFileNames(std::string_view programBaseName);
// Writes the no-hooking profile into every existing profile folder; errors are ignored.
void ProtectAgainstRTSSConflict();

}  // namespace tavrix
