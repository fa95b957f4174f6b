#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "common/json.h"
#include "common/text.h"
#include "support/helper_process.h"
#include "platform/sim/sim_host.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class ProcessTest : public ::testing::Test {
 protected:
  tavrix::testing::ScopedSimHost host_;
};

// --- elevation ---

struct AdminCase {
  const char* label;
  std::optional<bool> hostAdmin;
  bool startedElevated;
  bool expected;
};

TEST_F(ProcessTest, AdminComesFromElevationThenHostThenEffectiveUser) {
  const AdminCase cases[] = {
      {"host unset", std::nullopt, false, ::geteuid() == 0},
      {"host says admin", true, false, true},
      {"host says standard user", false, false, false},
      {"started through runas", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim::setAdmin(c.hostAdmin);
    if (c.startedElevated) {
      ::setenv("TAVRIX_SIM_ELEVATED", "1", 1);
    } else {
      ::unsetenv("TAVRIX_SIM_ELEVATED");
    }
    EXPECT_EQ(isUserAnAdmin(), c.expected);
  }
  ::unsetenv("TAVRIX_SIM_ELEVATED");
}

// --- ShellExecute ---

class ShellExecuteTest : public ProcessTest {
 protected:
  fs::path workDir() {
    fs::path dir = host_.root() / "work dir";
    fs::create_directories(dir);
    return dir;
  }
};

TEST_F(ShellExecuteTest, RunasAcceptedStartsTheProgramElevatedWithSplitArguments) {
  sim::setAdmin(false);
  ASSERT_FALSE(isUserAnAdmin());
  const fs::path report = host_.root() / "report.json";
  const fs::path dir = workDir();
  const std::string parameters = "print-admin \"" + report.string() + "\" \"two words\" a\\\\\\\"b plain";

  const std::intptr_t result = shellExecute(0, "runas", TAVRIX_TEST_HELPER, parameters, dir.string(), 1);
  EXPECT_GT(result, 32);

  const auto records = sim::shellExecutes();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].verb, "runas");
  EXPECT_EQ(records[0].file, TAVRIX_TEST_HELPER);
  EXPECT_EQ(records[0].parameters, parameters);
  EXPECT_EQ(records[0].directory, dir.string());
  EXPECT_EQ(records[0].show, 1);
  EXPECT_EQ(records[0].result, result);
  ASSERT_GT(records[0].processId, 0);
  ASSERT_EQ(tavrix::testing::reapChild(records[0].processId).value_or(-1), 0);

  auto text = platform::readFile(report);
  ASSERT_TRUE(text) << text.error().message;
  auto json = parseJson(*text);
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ((*json)["admin"], true);
  EXPECT_EQ((*json)["cwd"], dir.string());
  EXPECT_THAT((*json)["args"].get<std::vector<std::string>>(), ElementsAre("two words", "a\\\"b", "plain"));
  EXPECT_FALSE(isUserAnAdmin()) << "the caller itself must not become elevated";
}

TEST_F(ShellExecuteTest, RunasCancelledAtTheUacPromptStartsNothing) {
  sim::setUacAccepts(false);
  const fs::path report = host_.root() / "report.json";
  const std::intptr_t result =
      shellExecute(0, "runas", TAVRIX_TEST_HELPER, "print-admin \"" + report.string() + "\"", "", 1);
  EXPECT_LE(result, 32);
  EXPECT_EQ(lastErrorText(), "The operation was canceled by the user.");
  const auto records = sim::shellExecutes();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result, result);
  EXPECT_EQ(records[0].processId, 0);
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(ShellExecuteTest, RunasReportsWhatCouldNotBeStarted) {
  struct Case {
    const char* label;
    std::string file;
    std::string directory;
    std::intptr_t result;
    const char* message;
  };
  const Case cases[] = {
      {"missing program", (host_.root() / "no-such-program").string(), "", 2,
       "The system cannot find the file specified."},
      {"missing folder", TAVRIX_TEST_HELPER, (host_.root() / "no-such-folder").string(), 3,
       "The system cannot find the path specified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shellExecute(0, "runas", c.file, "", c.directory, 1), c.result);
    EXPECT_EQ(lastErrorText(), c.message);
  }
  EXPECT_EQ(sim::shellExecutes().size(), 2u);
}

TEST_F(ShellExecuteTest, OtherVerbsAreRecordedWithoutRunningAnything) {
  const fs::path report = host_.root() / "report.json";
  const std::string parameters = "print-admin \"" + report.string() + "\"";
  EXPECT_GT(shellExecute(0, "open", TAVRIX_TEST_HELPER, parameters, "", 5), 32);
  EXPECT_GT(shellExecute(0, "", "https://127.0.0.1/page", "", "", 1), 32);

  const auto records = sim::shellExecutes();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].verb, "open");
  EXPECT_EQ(records[0].show, 5);
  EXPECT_EQ(records[0].processId, 0);
  EXPECT_EQ(records[1].file, "https://127.0.0.1/page");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(ShellExecuteTest, OpenSucceedsForLinksAndExistingPathsAsWindowsDoes) {
  const fs::path dir = workDir();
  const struct {
    std::string file;
    std::intptr_t result;  // 42: a success, as any value above 32
  } cases[] = {
      {"https://127.0.0.1/page", 42},
      {"mailto:someone@example.org", 42},
      {dir.string(), 42},
      {TAVRIX_TEST_HELPER, 42},
      {(dir / "missing.txt").string(), 2},  // SE_ERR_FNF
      {"C:\\no-such-folder\\file.txt", 2},  // a drive, not a scheme
  };
  for (const auto& c : cases) EXPECT_EQ(shellExecute(0, "open", c.file, "", "", 1), c.result) << c.file;

  const auto records = sim::shellExecutes();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].file, cases[i].file);
    EXPECT_EQ(records[i].result, cases[i].result);
    EXPECT_EQ(records[i].processId, 0) << "nothing is run";
  }
  EXPECT_EQ(lastErrorText(), "The system cannot find the file specified.");
}

TEST_F(ShellExecuteTest, OpenAnswersWhatTheTestSet) {
  sim::setShellOpenResult(31);
  EXPECT_EQ(shellExecute(0, "open", "https://127.0.0.1/page", "", "", 1), 31);
  sim::setShellOpenResult(std::nullopt);
  EXPECT_GT(shellExecute(0, "open", "https://127.0.0.1/page", "", "", 1), 32);
}

TEST_F(ProcessTest, DetachedHiddenStartIsRecordedWithoutRunningAnything) {
  const fs::path report = host_.root() / "report.json";
  ASSERT_TRUE(startDetachedHidden(TAVRIX_TEST_HELPER, {"print-admin", report.string()}));
  ASSERT_TRUE(startDetachedHidden("notepad.exe", {"C:\\Users\\Пользователь\\session 1.log"}));

  const auto started = sim::detachedStarts();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].program, TAVRIX_TEST_HELPER);
  EXPECT_THAT(started[0].args, ElementsAre("print-admin", report.string()));
  EXPECT_EQ(started[1].program, "notepad.exe");
  EXPECT_THAT(started[1].args, ElementsAre("C:\\Users\\Пользователь\\session 1.log"));
  EXPECT_FALSE(fs::exists(report));
  EXPECT_TRUE(sim::shellExecutes().empty());
}

TEST_F(ProcessTest, DetachedHiddenStartTakesAFullPathOrASystemProgramNameOnly) {
  for (const std::string program : {"explorer.exe", "C:\\Windows\\notepad.exe", "C:/Tools/viewer.exe"}) {
    EXPECT_TRUE(startDetachedHidden(program, {})) << program;
  }
  // Relative paths would be looked up from the current folder, which the user can write to.
  for (const std::string program : {".\\explorer.exe", "tools/viewer.exe", "C:notepad.exe"}) {
    const auto refused = startDetachedHidden(program, {});
    ASSERT_FALSE(refused) << program;
    EXPECT_THAT(refused.error().message, ::testing::HasSubstr("named without a folder or drive"));
  }
  const auto started = sim::detachedStarts();
  ASSERT_EQ(started.size(), 3u) << "refused programs are never started";
  EXPECT_EQ(started[0].program, "explorer.exe");
}

TEST_F(ProcessTest, KeepingTheCurrentFolderOutOfSearchesIsRecorded) {
  ASSERT_TRUE(keepCurrentFolderOutOfSearches());
  const Json state = sim::readState();
  ASSERT_EQ(state["records"]["searchHardening"].size(), 1u);
  EXPECT_EQ(state["records"]["searchHardening"][0]["pid"], ::getpid());
  EXPECT_EQ(state["records"]["searchHardening"][0]["cwd"], fs::current_path().string());
}

// --- the process itself ---

TEST_F(ProcessTest, IdentityAndEnvironment) {
  EXPECT_EQ(currentProcessId(), static_cast<std::uint32_t>(::getpid()));
  auto program = programPath();
  ASSERT_TRUE(program) << program.error().message;
  EXPECT_TRUE(program->is_absolute());
  EXPECT_EQ(program->filename(), "tavrix_platform_tests");

  EXPECT_EQ(getEnv("TAVRIX_TEST_SURELY_UNSET"), std::nullopt);
  setEnv("TAVRIX_TEST_VARIABLE", "value with spaces");
  EXPECT_EQ(getEnv("TAVRIX_TEST_VARIABLE"), "value with spaces");
  setEnv("TAVRIX_TEST_VARIABLE", "");
  EXPECT_EQ(getEnv("TAVRIX_TEST_VARIABLE"), "");
  ::unsetenv("TAVRIX_TEST_VARIABLE");
}

TEST_F(ProcessTest, SetErrorModeIsRecorded) {
  EXPECT_TRUE(setErrorMode(0x8003));
  const Json state = sim::readState();
  ASSERT_EQ(state["records"]["errorModes"].size(), 1u);
  EXPECT_EQ(state["records"]["errorModes"][0]["mode"], 0x8003);
  EXPECT_EQ(state["records"]["errorModes"][0]["pid"], ::getpid());
}

TEST_F(ProcessTest, StackTraceHasOneFramePerLine) {
  const std::string trace = currentStackTrace();
  const auto lines = split(trace, '\n');
  ASSERT_GE(lines.size(), 3u) << trace;  // this test, gtest, main at least
  EXPECT_THAT(lines[0], ::testing::HasSubstr("tavrix_platform_tests"));
  EXPECT_THAT(lines[0], ::testing::ContainsRegex("\\[0x[0-9a-f]+\\]"));
}

// Runs fn in a forked child with its stdout on a pipe; returns what it wrote and its wait status.
std::pair<std::string, int> runInChild(const std::function<void(int outputFd)>& fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    fn(fds[1]);
    ::_exit(99);  // fn was expected not to return
  }
  ::close(fds[1]);
  std::string output;
  char chunk[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {output, status};
}

TEST(ProcessExit, ExitProcessFlushesBufferedOutputAndUsesTheCode) {
  auto [output, status] = runInChild([](int fd) {
    ::dup2(fd, STDOUT_FILENO);
    std::fputs("still buffered", stdout);  // a pipe: fully buffered, not yet written
    exitProcess(7);
  });
  EXPECT_EQ(output, "still buffered");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(FatalCrashReporter, ReportsTheSignalAndStackThenDiesOfIt) {
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    SCOPED_TRACE(signal);
    auto [output, status] = runInChild([signal](int fd) {
      installFatalCrashReporter(fd);
      ::raise(signal);
    });
    EXPECT_THAT(output, ::testing::StartsWith("FATAL: signal " + std::to_string(signal) + "\n"));
    EXPECT_THAT(output, ::testing::ContainsRegex("\\[0x[0-9a-f]+\\]")) << "no stack frames in:\n" << output;
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), signal);
  }
}

TEST(FatalCrashReporter, ReportsAStackOverflowFromTheAlternateStack) {
  auto [output, status] = runInChild([](int fd) {
    installFatalCrashReporter(fd);
    std::function<int(int)> recurse = [&](int depth) -> int {
      volatile char pad[4096];
      pad[0] = static_cast<char>(depth);
      return recurse(depth + 1) + pad[0];
    };
    recurse(0);
  });
  EXPECT_THAT(output, ::testing::StartsWith("FATAL: signal " + std::to_string(SIGSEGV) + "\n"));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

}  // namespace
}  // namespace tavrix::platform
