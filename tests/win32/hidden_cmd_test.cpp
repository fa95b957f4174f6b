// Hidden console tools from the system folder: output and exit status captured, and the time
// limit that ends a tool that runs too long.
#include "platform/hidden_cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process_list.h"
#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

using win32test::hasText;
using win32test::startsWithText;
using namespace std::chrono_literals;

std::string helperPathText() { return win32test::utf8Of(win32test::helperProgram().native()); }

TEST(Win32HiddenCmdTest, CapturesOutputOfBothStreamsInOrder) {
  const HiddenCmdResult result = runHiddenCmd(30s, "cmd", {"/c", "echo first& echo second 1>&2& echo third"});
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_EQ(result.output, "first\r\nsecond \r\nthird\r\n");
}

TEST(Win32HiddenCmdTest, ANonZeroExitStatusIsAnErrorWithTheOutputKept) {
  const HiddenCmdResult result = runHiddenCmd(30s, "CMD.EXE", {"/c", "echo failing& exit 3"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message, "CMD.EXE exited with status 3");
  EXPECT_EQ(result.output, "failing\r\n");
}

TEST(Win32HiddenCmdTest, ProgramsOutsideTheSystemFolderAreNotStarted) {
  const HiddenCmdResult missing = runHiddenCmd(30s, "no-such-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(startsWithText(missing.error->message, "cannot start no-such-tool: "));
  for (const char* named : {".\\cmd", "C:cmd.exe", "C:\\Windows\\System32\\cmd.exe"}) {
    SCOPED_TRACE(named);
    const HiddenCmdResult refused = runHiddenCmd(30s, named, {"/c", "echo ran"});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(hasText(refused.error->message, "a system program is named without a folder or drive"));
    EXPECT_EQ(refused.output, "");
  }
}

// cmd starts the helper, which prints its process id and sleeps: at the limit cmd is ended, and
// the call returns although the helper still holds the output pipe.
TEST(Win32HiddenCmdTest, ATimeLimitEndsTheToolAndReturnsWhatItWrote) {
  const HiddenCmdResult result = runHiddenCmd(2s, "cmd", {"/c", helperPathText(), "sleep", "60000"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message, "cmd did not finish within 2000 ms and was ended");
  const std::string pidLine = result.output.substr(0, result.output.find_first_of("\r\n"));
  ASSERT_FALSE(pidLine.empty()) << "the helper's process id did not arrive: " << result.output;
  EXPECT_TRUE(terminateProcessById(static_cast<std::uint32_t>(std::stoul(pidLine)), 1, 5000));
}

}  // namespace
}  // namespace tavrix::platform
