#include "shell/rtss.h"

#include <system_error>

#include "common/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace tavrix {

namespace fs = std::filesystem;

std::vector<fs::path> rtssProfileFolders() {
  std::vector<fs::path> folders{
      platform::fromWindowsPath("C:\\Program Files (x86)\\RivaTuner Statistics Server\\Profiles"),
      platform::fromWindowsPath("C:\\Program Files\\RivaTuner Statistics Server\\Profiles"),
  };
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles"}) {
    auto base = platform::getEnv(variable);
    if (base && !base->empty()) folders.push_back(utf8Path(*base) / "RivaTuner Statistics Server" / "Profiles");
  }
  return folders;
}

std::vector<std::string> rtssProfileFileNames(std::string_view programBaseName) {
  std::vector<std::string> names{"Tavrix.exe.cfg", "msedgewebview2.exe.cfg"};
  if (!programBaseName.empty() && !iequalsAscii(programBaseName, "Tavrix.exe")) {
    names.push_back(std::string(programBaseName) + ".cfg");
  }
  return names;
}

namespace {

void ensureNoHookingProfile(const fs::path& file) {
  auto current = platform::readFile(file);
  if (current && current->find("EnableHooking=0") != std::string::npos) return;
  (void)platform::writeFile(file, kRtssProfileText);
}

}  // namespace

void ProtectAgainstRTSSConflict() {
  auto program = platform::programPath();
  const std::string baseName = program ? utf8Text(program->filename()) : std::string();
  const auto names = rtssProfileFileNames(baseName);
  for (const auto& folder : rtssProfileFolders()) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& name : names) ensureNoHookingProfile(folder / utf8Path(name));
  }
}

}  // namespace tavrix
