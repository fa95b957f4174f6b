#include "winnet/file_dialogs.h"

#include "platform/ui.h"

namespace tavrix {

namespace {

platform::FileDialogSpec backupDialog(platform::FileDialogSpec::Kind kind, std::string title) {
  platform::FileDialogSpec spec;
  spec.kind = kind;
  spec.title = std::move(title);
  spec.filters = {{"Файлы резервной копии (*.json)", "*.json"}, {"Все файлы (*.*)", "*.*"}};
  spec.defaultExtension = "json";
  return spec;
}

}  // namespace

std::string SelectExecutableDialog(platform::Hwnd owner) {
  platform::FileDialogSpec spec;
  spec.kind = platform::FileDialogSpec::Kind::Open;
  spec.title = "Выберите приложение для раздельного туннелирования Tavrix";
  spec.filters = {{"Исполняемые файлы (*.exe)", "*.exe"}, {"Все файлы (*.*)", "*.*"}};
  spec.defaultExtension = "exe";
  spec.fileMustExist = true;
  spec.pathMustExist = true;
  spec.keepCurrentDirectory = true;
  const std::string chosen = platform::fileDialog(owner, spec);
  if (chosen.empty()) return {};
  // A Windows path: the base name follows the last backslash or slash.
  const auto slash = chosen.find_last_of("\\/");
  return slash == std::string::npos ? chosen : chosen.substr(slash + 1);
}

std::string SaveBackupFileDialog(platform::Hwnd owner) {
  auto spec = backupDialog(platform::FileDialogSpec::Kind::Save, "Экспорт резервной копии настроек Tavrix");
  spec.initialName = "Tavrix_Backup.json";
  spec.pathMustExist = true;
  spec.confirmOverwrite = true;
  return platform::fileDialog(owner, spec);
}

std::string OpenBackupFileDialog(platform::Hwnd owner) {
  auto spec = backupDialog(platform::FileDialogSpec::Kind::Open, "Импорт резервной копии настроек Tavrix");
  spec.fileMustExist = true;
  spec.pathMustExist = true;
  spec.keepCurrentDirectory = true;
  return platform::fileDialog(owner, spec);
}

}  // namespace tavrix
