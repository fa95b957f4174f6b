// Well-known folders on Windows: the roaming application-data folder, Downloads, the temporary
// folder, fixed paths.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folders.h"

#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "ole32.lib")
#pragma comment(lib, "uuid.lib")
#endif

namespace tavrix::platform {

namespace fs = std::filesystem;

using win32::widen;

std::optional<fs::path> shellRoamingAppDataFolder() {
  wchar_t path[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return std::nullopt;
  return fs::path(path);
}

std::optional<fs::path> downloadsFolder() {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
  std::optional<fs::path> folder;
  if (SUCCEEDED(result) && path != nullptr) folder = fs::path(path);
  ::CoTaskMemFree(path);  // also owed after a failure
  return folder;
}

fs::path tempFolder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
  if (length == 0 || length > MAX_PATH) return fs::temp_directory_path();
  return fs::path(std::wstring_view(path, length));
}

fs::path fromWindowsPath(std::string_view windowsPath) { return fs::path(widen(windowsPath)); }

}  // namespace tavrix::platform
