#include "shell/boot_log.h"

#include <system_error>

#include "platform/files.h"

namespace tavrix {

namespace fs = std::filesystem;

fs::path bootLogPath(const fs::path& appDir) { return appDir / "boot_debug.log"; }

bool rotateBootLogIfNeeded(const fs::path& appDir) {
  const fs::path log = bootLogPath(appDir);
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (ec || size <= kBootLogRotateAbove) return false;
  const fs::path old = platform::withSuffix(log, ".old");
  fs::remove(old, ec);
  return platform::replaceFile(log, old).has_value();
}

std::FILE* openBootLog(const fs::path& appDir) {
  rotateBootLogIfNeeded(appDir);
  // Opened by the platform layer, which hands the path to the system whole (a narrow fopen path
  // would lose a user name outside the system's code page).
  Result<std::FILE*> opened = platform::openAppendStream(bootLogPath(appDir));
  return opened ? *opened : nullptr;
}

}  // namespace tavrix
