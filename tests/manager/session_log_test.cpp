// The session log through a real manager on a private simulated host: the header, redaction,
// retention, the tail for the page, and the guarded shell open with its fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/app_version.h"
#include "common/text.h"
#include "manager/session_log.h"
#include "manager/xray_manager.h"
#include "model/app_dirs.h"
#include "model/settings.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "support/file_probes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::ScopedSimHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLogRule(50, '=');

class SessionLogTest : public ::testing::Test {
 protected:
  fs::path logsFolder() const { return m->appDir / kLogsFolderName; }
  void openSessionLog() {
    std::lock_guard lock(m->mu);
    m->initSessionLog();
  }
  fs::path currentLog() {
    std::lock_guard lock(m->logMu);
    return m->currentLogPath;
  }
  // The messages of the current log, each checked for and stripped of its time stamp.
  std::vector<std::string> currentLogMessages() {
    static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
    std::vector<std::string> lines = split(testing::contentOf(currentLog()), '\n');
    EXPECT_EQ(lines.back(), "") << "every line ends with a line feed";
    lines.pop_back();
    for (std::string& line : lines) {
      std::smatch match;
      line = std::regex_search(line, match, stamp) ? match.suffix().str() : "<no time stamp> " + line;
    }
    return lines;
  }
  // The shell could not open it, so the program was started on it instead (and nothing else).
  static void expectOnlyStarted(const std::string& program, const fs::path& target) {
    const auto started = sim::detachedStarts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, program);
    EXPECT_THAT(started[0].args, ElementsAre(utf8Text(target)));
  }
  void writeLogFile(const std::string& name, const std::string& text = "x\n") {
    ASSERT_TRUE(platform::writeFile(logsFolder() / name, text));
  }

  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

// --- lines ---

TEST_F(SessionLogTest, HeaderDescribesTheEnvironmentInEightLines) {
  testing::ScopedEnv arch("PROCESSOR_ARCHITECTURE", "AMD64");
  {
    std::lock_guard lock(m->mu);
    m->settings.RoutingMode.clear();
    m->settings.DomainStrategy.clear();
  }
  openSessionLog();

  EXPECT_THAT(currentLogMessages(),
              ElementsAre(kLogRule, "Tavrix VPN v" + std::string(kAppVersion) + " Session Diagnostics Log",
                          "OS: Windows (ARCH=AMD64)", "App Directory: " + utf8Text(m->appDir),
                          "Xray Binary: " + utf8Text(m->xrayBinPath), "Routing Mode: smart",
                          "Domain Strategy: IPIfNonMatch", kLogRule));
  EXPECT_EQ(currentLog().parent_path(), logsFolder());
  EXPECT_TRUE(std::regex_match(currentLog().filename().string(),
                               std::regex(R"(session_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")))
      << currentLog();
  std::lock_guard lock(m->mu);
  EXPECT_EQ(m->settings.RoutingMode, "smart") << "the defaults are kept in memory";
  EXPECT_EQ(m->settings.DomainStrategy, "IPIfNonMatch");
}

TEST_F(SessionLogTest, UserIdsAreRedactedInBothLetterCases) {
  openSessionLog();
  m->logEvent("key %s, link vless://%s@host:443", "0B5A6D4E-95B7-4A3C-8F1E-2F5C8B3D9A10",
              "0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a10");
  EXPECT_EQ(currentLogMessages().back(), "key [UUID_REDACTED], link vless://[UUID_REDACTED]@host:443");
  EXPECT_THAT(toLowerAscii(testing::contentOf(currentLog())), Not(HasSubstr("0b5a6d4e")));
}

TEST(RedactUuids, ReplacesEveryUserIdAndLeavesNearMisses) {
  const std::string id = "0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a10";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"sub/" + id, "sub/[UUID_REDACTED]"},
      {"0B5a6D4e-95B7-4a3C-8F1e-2F5c8B3d9A10!", "[UUID_REDACTED]!"},
      {id + id, "[UUID_REDACTED][UUID_REDACTED]"},
      {"f" + id, "f[UUID_REDACTED]"},
      {id + "ff", "[UUID_REDACTED]ff"},
      {"0b5a6d4-95b7-4a3c-8f1e-2f5c8b3d9a10", "0b5a6d4-95b7-4a3c-8f1e-2f5c8b3d9a10"},  // a group one short
      {"0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a1g", "0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a1g"},  // not hexadecimal
      {"0b5a6d4e95b74a3c8f1e2f5c8b3d9a10", "0b5a6d4e95b74a3c8f1e2f5c8b3d9a10"},          // no hyphens
      {"0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a1", "0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a1"},    // cut short at the end
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUuids(c.text), c.expected) << c.text;
}

TEST_F(SessionLogTest, LinesBeforeTheFirstSessionLogGoNowhere) {
  m->logEvent("early line %d", 1);
  EXPECT_TRUE(fs::is_empty(logsFolder())) << "no file is made for them";
  EXPECT_EQ(m->GetLatestLog(), kSessionLogPendingText);

  // The warning of a key that cannot be decrypted comes before any connection.
  ASSERT_TRUE(platform::writeFile(settingsFilePath(m->appDir), R"({"subUrl": "dpapi:@@not-base64@@"})"));
  auto restarted = NewXrayManager();
  {
    std::lock_guard lock(restarted->mu);
    restarted->initSessionLog();
  }
  std::string text;
  {
    std::lock_guard lock(restarted->logMu);
    text = testing::contentOf(restarted->currentLogPath);
  }
  EXPECT_THAT(text, HasSubstr("Session Diagnostics Log"));
  EXPECT_THAT(text, Not(HasSubstr("early line")));
  EXPECT_THAT(text, Not(HasSubstr("DPAPI")));
}

TEST_F(SessionLogTest, ClosedLogTakesNoMoreLinesAndStaysReadable) {
  openSessionLog();
  m->logEvent("during the session");
  m->closeSessionLog();
  m->logEvent("after the session");
  const std::vector<std::string> messages = currentLogMessages();
  EXPECT_EQ(messages.back(), "during the session");
  EXPECT_THAT(m->GetLatestLog(), HasSubstr("during the session")) << "the page still sees the last session";
}

// --- retention ---

TEST_F(SessionLogTest, NewSessionKeepsThe49NewestLogsAndTouchesNothingElse) {
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> byAge;  // oldest first
  for (int i = 0; i < 60; ++i) {
    // Names run against the ages, so that an order by name would keep the wrong files.
    const std::string name = i == 30 ? "OLD_UPPER_CASE.LOG" : strf("old_%02d.log", 59 - i);
    writeLogFile(name);
    fs::last_write_time(logsFolder() / name, now - std::chrono::hours(100 - i));
    byAge.push_back(name);
  }
  writeLogFile("notes.txt");
  writeLogFile("crash.dmp");
  fs::last_write_time(logsFolder() / "notes.txt", now - std::chrono::hours(500));
  fs::create_directories(logsFolder() / "archive.log");
  fs::last_write_time(logsFolder() / "archive.log", now - std::chrono::hours(500));

  openSessionLog();

  std::set<std::string> expected(byAge.begin() + 11, byAge.end());  // the 49 newest
  expected.insert({"notes.txt", "crash.dmp", "archive.log", currentLog().filename().string()});
  std::set<std::string> present;
  int logFiles = 0;
  for (const auto& entry : fs::directory_iterator(logsFolder())) {
    present.insert(entry.path().filename().string());
    if (entry.is_regular_file() && endsWith(toLowerAscii(entry.path().filename().string()), ".log")) ++logFiles;
  }
  EXPECT_EQ(present, expected);
  EXPECT_EQ(logFiles, 50) << "49 old logs and the new one";
}

TEST(PruneOldLogs, DeletesOnlyBeyond49) {
  for (const int count : {0, 49, 50, 51}) {
    SCOPED_TRACE(count);
    testing::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < count; ++i) {
      const fs::path path = dir.path() / strf("s%02d.log", i);
      ASSERT_TRUE(platform::writeFile(path, "x"));
      fs::last_write_time(path, now - std::chrono::minutes(count - i));  // s00 is the oldest
    }
    XrayManager::pruneOldLogs(dir.path());
    const int kept = static_cast<int>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    EXPECT_EQ(kept, std::min(count, 49));
    if (count > 49) {
      EXPECT_FALSE(fs::exists(dir.path() / "s00.log")) << "the oldest goes first";
      EXPECT_TRUE(fs::exists(dir.path() / strf("s%02d.log", count - 49)));
    }
  }
  XrayManager::pruneOldLogs("/nonexistent/tavrix-logs");  // a missing folder is no error
}

// --- the tail for the page ---

TEST_F(SessionLogTest, LatestLogIsTheLast200PiecesOfTheText) {
  std::string text, tail;
  for (int i = 1; i <= 500; ++i) {
    const std::string line = strf("line %03d\n", i);
    text += line;
    if (i >= 302) tail += line;  // 199 lines and the empty piece after the last line feed
  }
  const fs::path path = logsFolder() / "session_2026-03-01_18-05-09.log";
  ASSERT_TRUE(platform::writeFile(path, text));
  {
    std::lock_guard lock(m->logMu);
    m->currentLogPath = path;
  }
  EXPECT_EQ(m->GetLatestLog(), tail);

  ASSERT_TRUE(platform::writeFile(path, "one\ntwo"));
  EXPECT_EQ(m->GetLatestLog(), "one\ntwo") << "a short log comes whole";

  fs::remove(path);
  EXPECT_EQ(m->GetLatestLog(), kSessionLogPendingText) << "a log that cannot be read";
}

// --- opening with the shell ---

TEST_F(SessionLogTest, ShellOpenAllowsWebAndMailLinksAndExistingPathsOnly) {
  writeLogFile("existing.log");
  const std::string existingFile = utf8Text(logsFolder() / "existing.log");
  const std::string existingFolder = utf8Text(logsFolder());
  const struct {
    std::string target;
    std::string error;  // "" = opened
  } cases[] = {
      {"HTTPS://Example.org/Path", ""},
      {"  http://127.0.0.1:8080/a \n", ""},
      {"mailto:support@example.org", ""},
      {existingFile, ""},
      {existingFolder, ""},
      {"file:///C:/Windows/System32/calc.exe", "disallowed ShellOpen target"},
      {"tg://resolve?domain=x", "disallowed ShellOpen target"},
      {"javascript:alert(1)", "disallowed ShellOpen target"},
      {existingFile + ".missing", "disallowed ShellOpen target"},
      {"", "empty target"},
      {" \t ", "empty target"},
  };
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    const Result<void> result = ShellOpen(c.target);
    EXPECT_EQ(result ? "" : result.error().message, c.error) << c.target;
    if (c.error.empty()) opened.push_back(std::string(trimView(c.target)));
  }

  const auto records = sim::shellExecutes();
  ASSERT_EQ(records.size(), opened.size()) << "refused targets never reach the shell";
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].verb, "open");
    EXPECT_EQ(records[i].file, opened[i]);
    EXPECT_EQ(records[i].parameters, "");
    EXPECT_EQ(records[i].directory, "");
    EXPECT_EQ(records[i].show, 1);
    EXPECT_GT(records[i].result, 32);
  }
}

TEST_F(SessionLogTest, ShellOpenReportsWhatTheShellAnswered) {
  sim::setShellOpenResult(2);
  const Result<void> result = ShellOpen("https://example.org/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "ShellExecute failed: 2");
}

TEST_F(SessionLogTest, LogsFolderOpensWithTheShellOrElseWithExplorer) {
  m->OpenLogsFolder();
  ASSERT_EQ(sim::shellExecutes().size(), 1u);
  EXPECT_EQ(sim::shellExecutes()[0].file, utf8Text(logsFolder()));
  EXPECT_TRUE(sim::detachedStarts().empty());

  sim::setShellOpenResult(5);
  m->OpenLogsFolder();
  expectOnlyStarted("explorer.exe", logsFolder());
}

TEST_F(SessionLogTest, LatestLogOpensTheCurrentOneThenTheNewestByNameThenTheFolder) {
  // Nothing there: the folder.
  m->OpenLatestLogInNotepad();
  // Older sessions only: the newest by name (a folder named like a log is no candidate).
  writeLogFile("session_2026-01-31_23-59-59.log");
  writeLogFile("session_2026-03-01_09-00-00.log");
  writeLogFile("notes.txt");
  fs::create_directories(logsFolder() / "session_2026-12-31_00-00-00.log");
  m->OpenLatestLogInNotepad();
  // A session of this run: its own log.
  openSessionLog();
  const fs::path current = currentLog();
  m->OpenLatestLogInNotepad();
  // Its file gone: the newest by name again.
  m->closeSessionLog();
  fs::remove(current);
  m->OpenLatestLogInNotepad();

  std::vector<std::string> targets;
  for (const auto& record : sim::shellExecutes()) targets.push_back(record.file);
  const std::string newest = utf8Text(logsFolder() / "session_2026-03-01_09-00-00.log");
  EXPECT_THAT(targets, ElementsAre(utf8Text(logsFolder()), newest, utf8Text(current), newest));
  EXPECT_TRUE(sim::detachedStarts().empty());
}

TEST_F(SessionLogTest, LatestLogFallsBackToNotepadWhenTheShellFails) {
  openSessionLog();
  sim::setShellOpenResult(31);  // SE_ERR_NOASSOC
  m->OpenLatestLogInNotepad();
  expectOnlyStarted("notepad.exe", currentLog());
}

// --- file tests ---

TEST(SessionLogFileTests, ExistingFilesAndEmptyOrMissingOnes) {
  testing::TempDir dir;
  const fs::path full = dir.path() / "full.bin";
  const fs::path empty = dir.path() / "empty.bin";
  ASSERT_TRUE(platform::writeFile(full, "data"));
  ASSERT_TRUE(platform::writeFile(empty, ""));
  const struct {
    fs::path path;
    bool exists;
    bool missingOrEmpty;
  } cases[] = {
      {full, true, false},
      {empty, true, true},
      {dir.path() / "missing.bin", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileExists(c.path), c.exists) << c.path;
    EXPECT_EQ(isFileMissingOrEmpty(c.path), c.missingOrEmpty) << c.path;
  }
  EXPECT_FALSE(fileExists(dir.path())) << "a folder is not a file";
}

}  // namespace
}  // namespace tavrix
