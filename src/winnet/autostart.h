#pragma once
// Start at logon: a Task Scheduler task "TavrixVPN_Autostart" (elevated, two seconds after the
// user's logon), made from an XML document, else from a plain command line, else the "TavrixVPN"
// value of the user's Run key. And the "tavrix://" link scheme registered for the user.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

inline constexpr const char* kAutostartTaskName = "TavrixVPN_Autostart";
inline constexpr const char* kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "TavrixVPN";
inline constexpr const char* kLegacyRunValueName = "Tavrix VPN";
inline constexpr const char* kAutostartArguments = "--autostart --minimized";

// The text with "&", "<", ">", the double and the single quote written as XML entities.
std::string escapeXmlText(std::string_view text);

// Creates or truncates the file and writes the byte-order mark FF FE and the text as UTF-16 LE.
Result<void> writeUtf16LeWithBom(const std::filesystem::path& path, std::string_view text);

// The task document for `executable`; `user` (a user name or SID) is the task's principal and its
// logon trigger's user, or, when empty, the Administrators group without a user for the trigger.
std::string autostartTaskXml(const std::filesystem::path& executable, const std::string& user);

// Turns start at logon on (the task, its fallbacks) or off (the task and the Run values removed).
// An error only when the program's own path cannot be found.
Result<void> SetAutoStart(bool enable);
// Whether start at logon is set up: an enabled task, else a non-empty Run value.
bool GetAutoStart();
// Brings the set-up in line with the setting when it has drifted (a deleted or disabled task).
void EnsureAutoStartHealth(bool wanted);

// Registers "tavrix://" for the current user to open this program; failures are ignored.
void RegisterDeepLink();

}  // namespace tavrix
