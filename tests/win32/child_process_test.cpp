// Child processes through CreateProcessW: hidden start, exit codes, kill, environment and working
// folder, and the kill-on-close job that takes a child's own children with it.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/json.h"
#include "platform/process_list.h"
#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

using win32test::HelperOutput;
using win32test::kHelperLimit;
using win32test::runHelper;
using win32test::startHelper;

bool processIsListed(std::uint32_t pid) {
  auto snapshot = processSnapshot();
  if (!snapshot) return true;  // unknown counts as still there
  for (const ProcessEntry& entry : *snapshot) {
    if (entry.pid == pid) return true;
  }
  return false;
}

// Waits (bounded) for the process to leave the system's process list.
bool processGoneWithin(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!processIsListed(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !processIsListed(pid);
}

TEST(Win32ChildProcessTest, ReportsTheExitCodeOnceEnded) {
  for (const int code : {0, 1, 7, 255, 70000}) {
    SCOPED_TRACE(code);
    const auto run = runHelper({"exit", std::to_string(code)});
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.exitCode, code);
  }
}

TEST(Win32ChildProcessTest, StartsHiddenWithoutAConsoleWindow) {
  const auto run = runHelper({"startup"});
  ASSERT_EQ(run.exitCode, 0) << run.error;
  ASSERT_EQ(run.lines.size(), 1u);
  const Json facts = Json::parse(run.lines[0]);
  EXPECT_EQ(facts["useShowWindow"], true);
  EXPECT_EQ(facts["showWindow"], 0) << "SW_HIDE";
  EXPECT_EQ(facts["visibleConsoleWindow"], false) << "a child shows no console window";
}

TEST(Win32ChildProcessTest, KillEndsARunningChildAndSucceedsAgainAfterwards) {
  HelperOutput output;
  auto child = startHelper({"sleep", "60000"}, output);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ(output.waitFirstLine().value_or("<no output>"), std::to_string((*child)->pid()));
  EXPECT_EQ((*child)->exitCode(), std::nullopt);
  EXPECT_FALSE((*child)->waitForExit(std::chrono::milliseconds(0)));
  ASSERT_TRUE((*child)->kill());
  ASSERT_TRUE((*child)->waitForExit(kHelperLimit));
  EXPECT_EQ((*child)->exitCode(), 1);
  EXPECT_TRUE((*child)->kill()) << "killing an ended child succeeds";
}

TEST(Win32ChildProcessTest, PassesExtraEnvironmentAndWorkingFolder) {
  {
    HelperOutput output;
    auto child = startHelper({"env", "TAVRIX_WINE_TEST"}, output, {"TAVRIX_WINE_TEST=first", "tavrix_wine_test=Ёлка"});
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE((*child)->waitForExit(kHelperLimit));
    // Windows names ignore case: the later entry wins.
    EXPECT_EQ(output.lines(), std::vector<std::string>{"Ёлка"});
  }
  const auto folder = createUniqueFolder(tempFolder(), "Папка с пробелом ");
  ASSERT_TRUE(folder) << folder.error().message;
  {
    HelperOutput output;
    auto child = startHelper({"cwd"}, output, {}, *folder);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE((*child)->waitForExit(kHelperLimit));
    const std::vector<std::string> lines = output.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::filesystem::equivalent(win32test::pathFromUtf8(lines[0]), *folder))
        << lines[0] << " is not " << win32test::utf8Of(folder->native());
  }
  std::error_code ignored;
  std::filesystem::remove(*folder, ignored);
}

TEST(Win32ChildProcessTest, AStartThatCannotHappenSaysWhy) {
  ChildProcessSpec spec;
  spec.program = tempFolder() / "no such program.exe";
  auto child = startChildProcess(spec);
  ASSERT_FALSE(child);
  EXPECT_TRUE(win32test::startsWithText(child.error().message, "cannot start "));
  EXPECT_TRUE(win32test::hasText(child.error().message, "no such program.exe"));
  spec.program.clear();
  EXPECT_FALSE(startChildProcess(spec));
}

TEST(Win32ChildProcessTest, ChildrenAreInTheClientJob) {
  HelperOutput output;
  auto child = startHelper({"sleep", "60000"}, output);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(assignToClientJob((*child)->pid()));
  ASSERT_TRUE((*child)->kill());
}

// The helper starts a child of its own, which goes into the helper's kill-on-close job; when the
// helper is terminated its job handle closes and the grandchild ends with it.
TEST(Win32ChildProcessTest, AGrandchildEndsWhenItsParentIsTerminated) {
  HelperOutput output;
  auto helper = startHelper({"job-grandchild", "60000"}, output);
  ASSERT_TRUE(helper) << helper.error().message;
  ASSERT_TRUE(output.waitFirstLine());
  const auto deadline = std::chrono::steady_clock::now() + kHelperLimit;
  while (output.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto lines = output.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(lines[0]));
  EXPECT_EQ(lines[1], "in job");
  ASSERT_TRUE(processIsListed(grandchild));

  ASSERT_TRUE((*helper)->kill());
  ASSERT_TRUE((*helper)->waitForExit(kHelperLimit));
  const bool gone = processGoneWithin(grandchild, std::chrono::seconds(10));
  if (!gone) (void)terminateProcessById(grandchild, 1, 1000);
  EXPECT_TRUE(gone) << "the grandchild outlived its parent's job";
}

}  // namespace
}  // namespace tavrix::platform
