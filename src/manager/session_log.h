#pragma once
// Helpers of the session log and the one guarded way to ask the shell to open something.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/files.h"

namespace tavrix {

inline constexpr const char* kLogsFolderName = "logs";
// What GetLatestLog answers while no session log can be read.
inline constexpr const char* kSessionLogPendingText = "Логи этой сессии ещё формируются...";

// Every user id (8-4-4-4-12 hexadecimal digits, either letter case) replaced by "[UUID_REDACTED]".
std::string redactUuids(std::string_view text);

// Opens a web or mail link ("https://", "http://", "mailto:", any letter case) or an existing
// file or folder with the shell; anything else is refused and nothing is opened.
Result<void> ShellOpen(std::string_view target);

// Opens a file or folder with the shell (ShellOpen); when the shell cannot, starts
// `fallbackProgram` ("explorer.exe", "notepad.exe") hidden with the path as its only argument.
void openPathOrStart(const std::filesystem::path& path, const char* fallbackProgram);

// The path exists and is not a folder.
bool fileExists(const std::filesystem::path& path);
// The path cannot be examined or has size 0 (the file layer's test, under the name the rest of
// the program uses).
using platform::isFileMissingOrEmpty;

}  // namespace tavrix
