/*
 * Ends core processes left running from this installation. The process id in the PID file is tried
 * first, then a snapshot of running processes catches cores the file does not name. Both paths go
 * through the same image path check before anything is terminated.
 */
#include "manager/stray_cores.h"

#include <charconv>
#include <string>
#include <system_error>

#include "common/text.h"
#include "manager/core_process.h"
#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kKilledExitCode = 1;
constexpr std::uint32_t kKillWaitMs = 1500;
constexpr const char* kCoreFileName = "xray.exe";
constexpr const char* kClientFileName = "Tavrix.exe";

// Windows compares paths without regard to letter case, after "." and ".." are resolved.
bool samePath(const fs::path& a, const fs::path& b) {
  // The normalisation is purely textual and does not consult the disk, so two names for one file
  // through a link compare as different.
  return iequalsAscii(utf8Text(a.lexically_normal()), utf8Text(b.lexically_normal()));
}

// The core this installation runs: next to the program when one is there, else in the folder.
fs::path expectedCorePath(const fs::path& appDir) {
  const fs::path besideProgram = executableDir(appDir) / kCoreFileName;
  std::error_code ec;
  if (fs::is_regular_file(besideProgram, ec)) return besideProgram;
  return appDir / kCoreFileName;
}

// Zero stands for "no usable id": empty text, a value over 32 bits and trailing characters such as
// "12x" all give it.
std::uint32_t parsePid(const std::string& text) {
  const std::string trimmed = trim(text);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), pid);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return 0;
  return pid;
}

}  // namespace

// The image path is read from the opened process that is then terminated. An id that now belongs
// to another program fails the comparison and that program keeps running.
bool KillIfOurXrayProcess(std::uint32_t pid, const fs::path& expectedImage) {
  if (pid == 0) return false;
  auto process = platform::openProcessForTermination(pid);
  if (!process) return false;
  auto image = (*process)->imagePath();
  if (!image || !samePath(*image, expectedImage)) return false;
  return (*process)->terminate(kKilledExitCode, kKillWaitMs).has_value();
}

void KillZombieXray(fs::path appDir) {
  if (appDir.empty()) appDir = GetSafeAppDir();
  const fs::path expected = expectedCorePath(appDir);
  const fs::path pidFile = corePidFilePath(appDir);
  if (auto text = platform::readFile(pidFile)) {
    if (const std::uint32_t pid = parsePid(*text); pid > 0) KillIfOurXrayProcess(pid, expected);
    // The file goes whether or not its process was ended, so a stale id is not tried again.
    removeCorePidFile(appDir);
  }
  auto processes = platform::processSnapshot();
  if (!processes) return;
  for (const auto& entry : *processes) {
    // The name only narrows the list; another program's core with the same file name is spared by
    // the path check.
    if (iequalsAscii(entry.imageName, kCoreFileName)) KillIfOurXrayProcess(entry.pid, expected);
  }
}

// Matches by file name alone, not by folder. The calling process itself, an id not found and a
// failed snapshot all give false.
bool isTavrixProcess(std::uint32_t pid) {
  if (pid == 0 || pid == platform::currentProcessId()) return false;
  auto processes = platform::processSnapshot();
  if (!processes) return false;
  for (const auto& entry : *processes) {
    if (entry.pid == pid) return iequalsAscii(entry.imageName, kClientFileName);
  }
  return false;
}

}  // namespace tavrix
