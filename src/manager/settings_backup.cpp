// Export and import of the settings as a JSON file the user chooses.
#include <filesystem>

#include "common/text.h"
#include "model/dpapi.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "winnet/file_dialogs.h"

namespace tavrix {

namespace {

std::string baseName(const std::string& path) { return utf8Text(utf8Path(path).filename()); }

BackupResult failed(std::string message) {
  BackupResult r;
  r.error = Error(std::move(message));
  return r;
}

}  // namespace

BackupResult XrayManager::ExportSettingsBackup(platform::Hwnd ownerWindow) {
  const std::string path = SaveBackupFileDialog(ownerWindow);
  if (path.empty()) return {};
  std::string text;
  {
    std::lock_guard lock(mu);
    AppSettings copy = settings;
    if (startsWith(copy.SubURL, kDpapiPrefix)) {
      if (auto clear = decryptDPAPI(copy.SubURL)) copy.SubURL = std::move(*clear);
    }
    text = toIndentedJson(settingsToJson(copy));
  }
  // The backup carries the key in clear text so that it can be restored on another machine;
  // the file is readable by its owner only.
  if (auto written = platform::writeFilePrivate(path, text); !written) return failed(written.error().message);
  return {.done = true, .fileName = baseName(path), .error = std::nullopt};
}

BackupResult XrayManager::ImportSettingsBackup(platform::Hwnd ownerWindow) {
  const std::string path = OpenBackupFileDialog(ownerWindow);
  if (path.empty()) return {};
  auto text = platform::readFile(path);
  if (!text) return failed(text.error().message);
  AppSettings imported;
  auto doc = parseJson(*text);
  if (!doc) return failed("неверный формат файла резервной копии: " + doc.error().message);
  if (auto problems = decodeSettingsOver(*doc, imported); !problems.empty()) {
    return failed("неверный формат файла резервной копии: " + problems.front());
  }
  UpdateSettings(std::move(imported));
  return {.done = true, .fileName = baseName(path), .error = std::nullopt};
}

}  // namespace tavrix
