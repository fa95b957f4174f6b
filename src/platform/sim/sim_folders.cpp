// Well-known folders of the simulated host, all under the sim root.
#include <cctype>
#include <string>
#include <system_error>

#include "common/log.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;

fs::path createdFolder(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) logf("sim: cannot create folder %s: %s", dir.c_str(), ec.message().c_str());
  return dir;
}

bool hasDriveLetter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

// Appends the components of a Windows path (either slash separates; empty parts are skipped).
fs::path appendComponents(fs::path base, std::string_view rest) {
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = rest.find_first_of("\\/", start);
    const std::string_view part = rest.substr(start, end == std::string_view::npos ? rest.size() - start : end - start);
    if (!part.empty()) base /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base;
}

}  // namespace

std::optional<fs::path> shellRoamingAppDataFolder() {
  if (!sim::detail::hostFlag("shellFolderAvailable", true)) return std::nullopt;
  return createdFolder(sim::userProfile() / "AppData" / "Roaming");
}

std::optional<fs::path> downloadsFolder() {
  if (!sim::detail::hostFlag("shellFolderAvailable", true)) return std::nullopt;
  // A Windows profile has its Downloads folder; the simulated one gets it on first use.
  return createdFolder(sim::userProfile() / "Downloads");
}

fs::path tempFolder() {
  for (const char* variable : {"TEMP", "TMP"}) {
    if (auto value = getEnv(variable); value && !value->empty()) return fs::path(*value);
  }
  return createdFolder(sim::userProfile() / "AppData" / "Local" / "Temp");
}

fs::path fromWindowsPath(std::string_view windowsPath) {
  if (!hasDriveLetter(windowsPath)) {
    std::string path(windowsPath);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return path;
  }
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(windowsPath[0])));
  return appendComponents(sim::root() / (std::string("drive_") + drive), windowsPath.substr(2));
}

}  // namespace tavrix::platform
