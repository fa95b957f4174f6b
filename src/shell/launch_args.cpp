#include "shell/launch_args.h"

#include "common/text.h"
#include "profile/build_profile.h"

namespace tavrix {

LaunchArgs parseLaunchArgs(const std::vector<std::string>& args) {
  LaunchArgs parsed;
  if (args.size() >= 2 && args[0] == "--supervisor") parsed.supervisorPid = args[1];
  for (const auto& arg : args) {
    if (arg == "--elevated") parsed.elevated = true;
    if (arg == "--autostart") parsed.autostart = true;
    if (arg == "--minimized") parsed.minimized = true;
    if (startsWith(arg, kDeepLinkScheme)) parsed.deepLinks.push_back(arg);
    if (arg == "--connect" && buildProfile().developerAids) parsed.connect = true;
  }
  return parsed;
}

std::string formatArgsForLog(const std::vector<std::string>& argv) {
  std::vector<std::string> shown;
  shown.reserve(argv.size());
  for (const auto& arg : argv) {
    // A deep link carries the subscription key; the log never holds it.
    shown.push_back(startsWith(arg, kDeepLinkScheme) ? std::string(kDeepLinkScheme) + "[REDACTED]" : arg);
  }
  return "[" + join(shown, " ") + "]";
}

}  // namespace tavrix
