#include "winnet/running_processes.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "common/text.h"
#include "platform/process_list.h"

namespace tavrix {

namespace {

// System processes, shell hosts and the client's own programs: nothing a user would route apart.
constexpr std::string_view kHiddenNames[] = {
    "system", "system idle process", "registry", "smss.exe", "csrss.exe", "wininit.exe", "services.exe",
    "lsass.exe", "svchost.exe", "fontdrvhost.exe", "dwm.exe", "conhost.exe", "sihost.exe", "taskhostw.exe",
    "runtimebroker.exe", "explorer.exe", "shellexperiencehost.exe", "searchhost.exe", "startmenuexperiencehost.exe",
    "textinputhost.exe", "ctfmon.exe", "spoolsv.exe", "wlanext.exe", "dashost.exe", "securityhealthservice.exe",
    "smartscreen.exe", "xray.exe", "tavrix.exe", "cmd.exe", "powershell.exe", "audiodg.exe", "taskmgr.exe",
    "dllhost.exe", "wintun.exe"};

bool isHidden(const std::string& lowerName) {
  return std::find(std::begin(kHiddenNames), std::end(kHiddenNames), lowerName) != std::end(kHiddenNames);
}

std::string withoutZeroCharacters(std::string name) {
  std::erase(name, '\0');
  return name;
}

}  // namespace

std::vector<std::string> GetRunningUserProcesses() {
  auto snapshot = platform::processSnapshot();
  if (!snapshot) return {};
  std::vector<std::string> names;
  std::set<std::string> seen;  // lower-cased
  for (const auto& entry : *snapshot) {
    std::string name = withoutZeroCharacters(entry.imageName);
    const std::string lower = toLowerAscii(name);
    if (!endsWith(lower, ".exe") || isHidden(lower) || !seen.insert(lower).second) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrix
