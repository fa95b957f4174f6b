// The session log: one file per connection start in the logs folder, a header describing the
// environment, then timestamped event lines with user ids redacted. Also the guarded way to ask
// the shell to open a link or a path, and two small file tests.
#include "manager/session_log.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <system_error>
#include <vector>

#include "common/app_version.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUuidRedacted = "[UUID_REDACTED]";
// Hexadecimal digits of each hyphen-separated group of a user id (8-4-4-4-12).
constexpr std::size_t kUuidGroups[] = {8, 4, 4, 4, 12};
constexpr std::size_t kUuidLength = 36;

constexpr std::size_t kLogsKeptBeforeNewSession = 49;
constexpr std::size_t kLatestLogPieces = 200;
constexpr const char* kHeaderRule = "==================================================";
constexpr int kShellShowNormal = 1;  // SW_SHOWNORMAL
constexpr std::intptr_t kShellExecuteLastFailure = 32;  // results above it are success

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether a user id starts at `text[at]`.
bool uuidAt(std::string_view text, std::size_t at) {
  if (text.size() - at < kUuidLength) return false;
  std::size_t pos = at;
  for (std::size_t group = 0; group < std::size(kUuidGroups); ++group) {
    if (group > 0 && text[pos++] != '-') return false;
    for (std::size_t i = 0; i < kUuidGroups[group]; ++i) {
      if (!isHexDigit(text[pos++])) return false;
    }
  }
  return true;
}

bool isLogFileName(const fs::path& name) { return endsWith(toLowerAscii(utf8Text(name)), ".log"); }

bool isFolder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

struct LogFileAge {
  fs::path path;
  fs::file_time_type modified;
};

// The ".log" files of a folder (not folders), with their modification times; entries that cannot
// be examined are left out.
std::vector<LogFileAge> listLogFiles(const fs::path& folder) {
  std::vector<LogFileAge> logs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (isFolder(*it) || !isLogFileName(it->path().filename())) continue;
    std::error_code timeError;
    const fs::file_time_type modified = it->last_write_time(timeError);
    if (!timeError) logs.push_back({it->path(), modified});
  }
  return logs;
}

// The last ".log" file of the folder in name order: session log names sort by their start times.
std::optional<fs::path> lastLogFileByName(const fs::path& folder) {
  std::vector<LogFileAge> logs = listLogFiles(folder);
  const auto last = std::max_element(logs.begin(), logs.end(), [](const LogFileAge& a, const LogFileAge& b) {
    return a.path.filename() < b.path.filename();
  });
  if (last == logs.end()) return std::nullopt;
  return last->path;
}

std::string lastPieces(std::string_view text, std::size_t count) {
  std::vector<std::string> pieces = split(text, '\n');
  if (pieces.size() > count) pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(count));
  return join(pieces, "\n");
}

bool isAllowedLink(std::string_view target) {
  const std::string lower = toLowerAscii(target);
  return startsWith(lower, "https://") || startsWith(lower, "http://") || startsWith(lower, "mailto:");
}

bool pathExists(std::string_view target) { return platform::fileInfo(utf8Path(target)).has_value(); }

// The logs folder of an application folder, created and pruned.
fs::path preparedLogsFolder(const fs::path& appDir) {
  const fs::path folder = appDir / kLogsFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);  // a folder that cannot be made fails the next step visibly
  XrayManager::pruneOldLogs(folder);
  return folder;
}

}  // namespace

std::string redactUuids(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (uuidAt(text, i)) {
      out.append(kUuidRedacted);
      i += kUuidLength;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

Result<void> ShellOpen(std::string_view target) {
  const std::string_view trimmed = trimView(target);
  if (trimmed.empty()) return fail("empty target");
  if (!isAllowedLink(trimmed) && !pathExists(trimmed)) return fail("disallowed ShellOpen target");
  const std::intptr_t result = platform::shellExecute(0, "open", trimmed, "", "", kShellShowNormal);
  if (result <= kShellExecuteLastFailure) return fail(strf("ShellExecute failed: %d", static_cast<int>(result)));
  return ok();
}

void openPathOrStart(const fs::path& path, const char* fallbackProgram) {
  const std::string target = utf8Text(path);
  const Result<void> opened = ShellOpen(target);
  if (opened) return;
  logf("cannot open %s with the shell (%s); starting %s", target.c_str(), opened.error().message.c_str(),
       fallbackProgram);
  if (auto started = platform::startDetachedHidden(fallbackProgram, {target}); !started) {
    logf("%s", started.error().message.c_str());
  }
}

bool fileExists(const fs::path& path) {
  const std::optional<platform::FileInfo> info = platform::fileInfo(path);
  return info && info->kind != platform::FileKind::Directory;
}

void XrayManager::logEvent(const char* fmt, ...) {
  std::lock_guard lock(logMu);
  if (!logFile) return;
  va_list args;
  va_start(args, fmt);
  const std::string message = redactUuids(vstrf(fmt, args));
  va_end(args);
  const std::string line = "[" + formatSessionLogTime(std::chrono::system_clock::now()) + "] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), logFile.get());
  // A line that cannot reach the disk has nowhere else to go; the next one tries again.
  (void)platform::flushStreamToDisk(logFile.get());
}

void XrayManager::initSessionLog() {
  const fs::path folder = preparedLogsFolder(appDir);
  const fs::path path = folder / ("session_" + formatSessionFileTime(std::chrono::system_clock::now()) + ".log");
  {
    std::lock_guard lock(logMu);
    logFile.reset();
    Result<std::FILE*> opened = platform::openAppendStream(path);
    if (!opened) {
      // The session runs without a log; its lines are dropped.
      logf("session log not opened: %s", opened.error().message.c_str());
      return;
    }
    logFile.reset(*opened);
    currentLogPath = path;
  }
  if (settings.DomainStrategy.empty()) settings.DomainStrategy = kDefaultDomainStrategy;
  if (settings.RoutingMode.empty()) settings.RoutingMode = kRoutingSmart;
  const std::string arch = platform::getEnv("PROCESSOR_ARCHITECTURE").value_or("");
  logEvent("%s", kHeaderRule);
  logEvent("Tavrix VPN v%s Session Diagnostics Log", std::string(kAppVersion).c_str());
  logEvent("OS: Windows (ARCH=%s)", arch.c_str());
  logEvent("App Directory: %s", utf8Text(appDir).c_str());
  logEvent("Xray Binary: %s", utf8Text(xrayBinPath).c_str());
  logEvent("Routing Mode: %s", settings.RoutingMode.c_str());
  logEvent("Domain Strategy: %s", settings.DomainStrategy.c_str());
  logEvent("%s", kHeaderRule);
}

void XrayManager::closeSessionLog() {
  std::lock_guard lock(logMu);
  logFile.reset();
}

void XrayManager::pruneOldLogs(const fs::path& folder) {
  std::vector<LogFileAge> logs = listLogFiles(folder);
  if (logs.size() <= kLogsKeptBeforeNewSession) return;
  std::sort(logs.begin(), logs.end(), [](const LogFileAge& a, const LogFileAge& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  const std::size_t excess = logs.size() - kLogsKeptBeforeNewSession;
  for (std::size_t i = 0; i < excess; ++i) {
    (void)platform::deleteFile(logs[i].path);  // a log that stays is tried again next time
  }
}

void XrayManager::OpenLogsFolder() { openPathOrStart(preparedLogsFolder(appDir), "explorer.exe"); }

void XrayManager::OpenLatestLogInNotepad() {
  const fs::path folder = preparedLogsFolder(appDir);
  std::optional<fs::path> latest;
  {
    std::lock_guard lock(logMu);
    if (!currentLogPath.empty()) latest = currentLogPath;
  }
  if (!latest || !fileExists(*latest)) latest = lastLogFileByName(folder);
  if (!latest || !fileExists(*latest)) {
    OpenLogsFolder();
    return;
  }
  openPathOrStart(*latest, "notepad.exe");
}

std::string XrayManager::GetLatestLog() {
  fs::path path;
  {
    std::lock_guard lock(logMu);
    path = currentLogPath;
  }
  if (path.empty()) return kSessionLogPendingText;
  const Result<std::string> text = platform::readFile(path);
  if (!text) return kSessionLogPendingText;
  return lastPieces(*text, kLatestLogPieces);
}

}  // namespace tavrix
