#include "model/app_dirs.h"

#include <system_error>

#include "common/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kShellFoldersKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::optional<fs::path> usable(std::optional<fs::path> candidate) {
  if (!candidate || candidate->empty() || !candidate->is_absolute()) return std::nullopt;
  return candidate;
}

std::optional<fs::path> fromEnv(const char* name) {
  auto value = platform::getEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return utf8Path(*value);
}

std::optional<fs::path> fromShellFoldersRegistry() {
  auto value = platform::regGetString(platform::Hive::CurrentUser, kShellFoldersKey, "AppData");
  if (!value || value->empty()) return std::nullopt;
  return utf8Path(*value);
}

std::optional<fs::path> fromUserProfile() {
  auto profile = fromEnv("USERPROFILE");
  if (!profile) return std::nullopt;
  return *profile / "AppData" / "Roaming";
}

}  // namespace

fs::path GetUserAppDataDir() {
  if (auto p = usable(platform::shellRoamingAppDataFolder())) return *p;
  if (auto p = usable(fromEnv("APPDATA"))) return *p;
  if (auto p = usable(fromShellFoldersRegistry())) return *p;
  if (auto p = usable(fromUserProfile())) return *p;
  if (auto p = usable(fromEnv("LOCALAPPDATA"))) return *p;
  return platform::tempFolder() / "Tavrix_AppData";
}

fs::path GetSafeAppDir() {
  fs::path dir = GetUserAppDataDir() / "TavrixVPN";
  if (!dir.is_absolute()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (!ec) dir = absolute;
  }
  std::error_code ec;
  fs::create_directories(dir / "logs", ec);
  return dir;
}

namespace {

// The web view profile folder: "webview_data" in the application folder when it is writable,
// otherwise one in the temporary folder.
fs::path chooseWebViewDataDir(const fs::path& appDir) {
  std::error_code ec;
  fs::path preferred = appDir / "webview_data";
  fs::create_directories(preferred, ec);
  fs::path probe = preferred / ".write_test";
  if (platform::writeFile(probe, "ok")) {
    fs::remove(probe, ec);
    return preferred;
  }
  fs::path fallback = platform::tempFolder() / "TavrixVPN_webview_data";
  fs::create_directories(fallback, ec);
  return fallback;
}

}  // namespace

fs::path EnsureSafeEnvironment() {
  fs::path appDir = GetSafeAppDir();
  platform::setEnv("APPDATA", utf8Text(appDir.parent_path()));
  platform::setEnv("WEBVIEW2_USER_DATA_FOLDER", utf8Text(chooseWebViewDataDir(appDir)));
  return appDir;
}

fs::path executableDir(const fs::path& fallback) {
  auto program = platform::programPath();
  if (!program || program->empty()) return fallback;
  return program->parent_path();
}

}  // namespace tavrix
