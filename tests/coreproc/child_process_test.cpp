// Child processes on the simulated host: how they are started, signalled, killed, reaped and tied
// to the client's life.
#include "platform/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "manager/core_process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "process_watch.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kPatience = 5s;  // upper bound for things that happen at once

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class ChildProcessTest : public ::testing::Test {
 protected:
  ChildProcessSpec helper(std::vector<std::string> args) const {
    return ChildProcessSpec{.program = TAVRIX_TEST_HELPER, .args = std::move(args)};
  }

  // Starts the helper with its output in output.log and waits for it to say `ready`.
  std::unique_ptr<ChildProcess> startAndAwait(std::vector<std::string> args, const std::string& ready) {
    ChildProcessSpec spec = helper(std::move(args));
    spec.output = output_.get();
    auto child = startChildProcess(spec);
    if (!child) ADD_FAILURE() << child.error().message;
    if (!child) return nullptr;
    EXPECT_TRUE(testing::waitForFileText(outputPath_, ready, kPatience)) << "the helper never said " << ready;
    return std::move(*child);
  }

  Json description(const fs::path& path) {
    auto text = platform::readFile(path);
    EXPECT_TRUE(text.has_value()) << path;
    auto doc = parseJson(text.value_or("{}"));
    return doc.value_or(Json::object());
  }

  testing::TempDir dir_;
  fs::path outputPath_ = dir_.path() / "output.log";
  File output_{std::fopen(outputPath_.c_str(), "a")};
};

TEST_F(ChildProcessTest, StartsWithItsArgumentsFolderEnvironmentOutputAndOwnGroup) {
  ::setenv("TAVRIX_CHILD_TEST_MARK", "client", 1);
  ::setenv("TAVRIX_CHILD_TEST_KEPT", "kept", 1);
  const fs::path workDir = dir_.path() / "work dir";
  fs::create_directories(workDir);
  ChildProcessSpec spec = helper({"describe-self", (dir_.path() / "self.json").string(), "two words", "",
                                  "quote \"inside\"", "back\\slash"});
  spec.workingDir = workDir;
  spec.extraEnv = {"TAVRIX_CHILD_TEST_MARK=extra", "TAVRIX_CHILD_TEST_ADDED=1"};
  std::fputs("client line\n", output_.get());  // buffered: must still come before the child's lines
  spec.output = output_.get();

  auto child = startChildProcess(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE((*child)->waitForExit(kPatience));
  EXPECT_EQ((*child)->exitCode(), 0);
  ::unsetenv("TAVRIX_CHILD_TEST_MARK");
  ::unsetenv("TAVRIX_CHILD_TEST_KEPT");

  const Json self = description(dir_.path() / "self.json");
  EXPECT_EQ(self["args"], Json::array({"two words", "", "quote \"inside\"", "back\\slash"}));
  EXPECT_EQ(fs::path(self["cwd"].get<std::string>()), workDir);
  EXPECT_EQ(self["pgid"], self["pid"]) << "the child leads its own process group";
  EXPECT_EQ(self["pid"], (*child)->pid());
  const auto env = self["env"].get<std::vector<std::string>>();
  ASSERT_GE(env.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(env.end() - 2, env.end()),
              ElementsAre("TAVRIX_CHILD_TEST_MARK=extra", "TAVRIX_CHILD_TEST_ADDED=1"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("TAVRIX_CHILD_TEST_MARK="); }),
            1);
  EXPECT_THAT(env, ::testing::Contains("TAVRIX_CHILD_TEST_KEPT=kept")) << "the client's own environment is passed on";

  std::fflush(output_.get());
  EXPECT_EQ(platform::readFile(outputPath_).value_or(""), "client line\ndescribe-self on stdout\ndescribe-self on stderr\n");
}

TEST_F(ChildProcessTest, DiscardedOutputLeavesTheFileUntouched) {
  ChildProcessSpec spec = helper({"describe-self", (dir_.path() / "self.json").string()});
  auto child = startChildProcess(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE((*child)->waitForExit(kPatience));
  EXPECT_EQ((*child)->exitCode(), 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "self.json"));
  EXPECT_EQ(platform::readFile(outputPath_).value_or("?"), "");
}

struct StartFailure {
  const char* label;
  ChildProcessSpec spec;
  const char* mentions;
};

TEST_F(ChildProcessTest, StartFailuresSayWhatWentWrong) {
  const fs::path notExecutable = dir_.path() / "data.txt";
  ASSERT_TRUE(platform::writeFile(notExecutable, "just text").has_value());
  const StartFailure cases[] = {
      {"missing program", {.program = dir_.path() / "no-such-core.exe"}, "no-such-core.exe"},
      {"file that is no program", {.program = notExecutable}, "data.txt"},
      {"missing working folder", {.program = TAVRIX_TEST_HELPER, .workingDir = dir_.path() / "gone"}, "gone"},
      {"no program at all", {}, "no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto child = startChildProcess(c.spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_THAT(child.error().message, HasSubstr(c.mentions));
  }
}

// The client may ignore SIGINT itself; its children still get the default handling.
TEST_F(ChildProcessTest, CtrlBreakEndsAChildThatKeepsTheDefaultHandling) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previous);
  auto child = startAndAwait({"wait-for-break"}, "waiting");
  ::sigaction(SIGINT, &previous, nullptr);
  ASSERT_NE(child, nullptr);

  EXPECT_FALSE(child->exitCode().has_value());
  ASSERT_TRUE(child->sendCtrlBreak().has_value());
  ASSERT_TRUE(child->waitForExit(kPatience));
  EXPECT_EQ(child->exitCode(), 128 + SIGINT);
  auto again = child->sendCtrlBreak();
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message, HasSubstr("already ended"));
}

TEST_F(ChildProcessTest, KillEndsAChildThatIgnoresCtrlBreakAndEveryWaiterSeesIt) {
  auto child = startAndAwait({"ignore-break"}, "ignoring");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->sendCtrlBreak().has_value());
  EXPECT_FALSE(child->waitForExit(200ms)) << "the break was ignored";

  bool otherSaw = false;
  std::thread other([&] { otherSaw = child->waitForExit(kPatience); });
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_TRUE(child->waitForExit(kPatience));
  other.join();
  EXPECT_TRUE(otherSaw);
  EXPECT_EQ(child->exitCode(), 128 + SIGKILL);
  EXPECT_TRUE(child->kill().has_value()) << "killing an ended process is fine";
}

// The parent-death signal follows the thread that forked: a child started from a thread that
// then ends must live on.
TEST_F(ChildProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread starter([&] { child = startAndAwait({"wait-for-break"}, "waiting"); });
  starter.join();
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->waitForExit(300ms)) << "the child died with the thread that started it";
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_TRUE(child->waitForExit(kPatience));
}

TEST_F(ChildProcessTest, AChildWhoseHandleIsDroppedIsReapedWhenItEnds) {
  auto child = startAndAwait({"wait-for-break"}, "waiting");
  ASSERT_NE(child, nullptr);
  const pid_t pid = static_cast<pid_t>(child->pid());
  child.reset();
  ASSERT_TRUE(testing::isRunning(pid)) << "dropping the handle does not end the process";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing::waitUntilGone(pid, kPatience)) << "left behind as a zombie";
}

TEST_F(ChildProcessTest, OnlyTheClientsOwnChildrenBelongToItsJob) {
  auto child = startAndAwait({"wait-for-break"}, "waiting");
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(assignToClientJob(child->pid()).has_value());
  EXPECT_TRUE(AssignXrayToGlobalJob(child->pid()).has_value());

  auto foreign = assignToClientJob(static_cast<std::uint32_t>(::getppid()));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_THAT(foreign.error().message, HasSubstr("not started by this client"));
  auto none = AssignXrayToGlobalJob(0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "global job object unavailable");

  ASSERT_TRUE(child->kill().has_value());
  ASSERT_TRUE(child->waitForExit(kPatience));
  EXPECT_FALSE(assignToClientJob(child->pid()).has_value()) << "an ended child has left the job";
}

// --- the portable pieces ---

TEST(ChildEnvironment, ExtrasAreAppendedInOrderAndTheLastValueOfANameWins) {
  struct Case {
    const char* label;
    std::vector<std::string> base, extra, expected;
    EnvNames names;
  };
  const Case cases[] = {
      {"appended", {"A=1", "B=2"}, {"C=3", "D=4"}, {"A=1", "B=2", "C=3", "D=4"}, EnvNames::CaseSensitive},
      {"a set name moves to its new place", {"GOGC=50", "B=2"}, {"GOGC=100"}, {"B=2", "GOGC=100"},
       EnvNames::CaseSensitive},
      {"case matters on POSIX", {"path=a"}, {"PATH=b"}, {"path=a", "PATH=b"}, EnvNames::CaseSensitive},
      {"case does not matter on Windows", {"Path=a", "X=1"}, {"PATH=b"}, {"X=1", "PATH=b"}, EnvNames::IgnoreCase},
      {"a name given twice in the extras", {}, {"A=1", "A=2"}, {"A=2"}, EnvNames::CaseSensitive},
      {"hidden drive entries keep their own names", {"=C:=C:\\dir", "=D:=D:\\"}, {"C=1"},
       {"=C:=C:\\dir", "=D:=D:\\", "C=1"}, EnvNames::IgnoreCase},
      {"an empty value is a value", {"A=1"}, {"A="}, {"A="}, EnvNames::CaseSensitive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mergeEnvironment(c.base, c.extra, c.names), c.expected);
  }
}

TEST(ChildCommandLine, JoinedArgumentsSplitBackTheWayWindowsSplitsThem) {
  const std::vector<std::vector<std::string>> cases = {
      {"run", "-c", "C:\\Users\\me\\AppData\\Roaming\\TavrixVPN\\config.json"},
      {"C:\\Program Files\\Tavrix VPN\\config.json"},
      {""},
      {"a\"b", "\"quoted\"", "trailing\\", "spaced trailing\\ \\", "\\\\server\\share\\"},
      {"tab\there", "new\nline", "back\\\\\"slashes"},
  };
  for (const auto& args : cases) {
    const std::string line = joinWindowsCommandLine(args);
    SCOPED_TRACE(line);
    EXPECT_EQ(splitWindowsCommandLine(line), args);
  }
  EXPECT_EQ(joinWindowsCommandLine({"run", "-c", "C:\\a\\config.json"}), "run -c C:\\a\\config.json");
  EXPECT_EQ(joinWindowsCommandLine({"C:\\Program Files\\x"}), "\"C:\\Program Files\\x\"");
}

}  // namespace
}  // namespace tavrix::platform
