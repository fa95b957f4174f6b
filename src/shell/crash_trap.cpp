#include "shell/crash_trap.h"

#include <system_error>

#include "common/task.h"
#include "common/text.h"
#include "platform/registry.h"

namespace tavrix {

namespace fs = std::filesystem;

void registerLocalDumps(const fs::path& appDir) {
  const fs::path logs = appDir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  using platform::Hive;
  if (!platform::regCreateKey(Hive::CurrentUser, kLocalDumpsKey)) return;
  (void)platform::regSetString(Hive::CurrentUser, kLocalDumpsKey, "DumpFolder", utf8Text(logs));
  (void)platform::regSetDword(Hive::CurrentUser, kLocalDumpsKey, "DumpCount", 3);
  (void)platform::regSetDword(Hive::CurrentUser, kLocalDumpsKey, "DumpType", 1);
}

void InstallNativeCrashTrap(const fs::path& appDir) {
  goTask("InstallNativeCrashTrap", [appDir] { registerLocalDumps(appDir); });
}

}  // namespace tavrix
