#pragma once
// The command line of the client.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

inline constexpr std::string_view kDeepLinkScheme = "tavrix://";

struct LaunchArgs {
  std::optional<std::string> supervisorPid;  // "--supervisor PID" as the first arguments
  bool elevated = false;                     // "--elevated"
  bool autostart = false;                    // "--autostart"
  bool minimized = false;                    // "--minimized"
  std::vector<std::string> deepLinks;        // every argument beginning "tavrix://", in order
  bool connect = false;                      // "--connect": connect at start (local builds only)
};

// `args` are the arguments after the program path; each switch is an exact, case-sensitive match.
LaunchArgs parseLaunchArgs(const std::vector<std::string>& args);

// The argument list for the boot log: "[a b c]", with the key inside a deep link hidden.
std::string formatArgsForLog(const std::vector<std::string>& argv);

}  // namespace tavrix
