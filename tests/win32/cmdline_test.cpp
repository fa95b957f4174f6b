// Command-line quoting against what a real child receives: the helper reads its own command line
// the way the client does (processArguments) and prints the arguments back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "platform/window.h"
#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

using win32test::helperProgram;
using win32test::kHelperLimit;
using win32test::runHelper;
using win32test::uniqueTestName;

const std::vector<std::string>& hardArguments() {
  static const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "\"",
      "say \"hi\"",
      "ends with backslash\\",
      "ends with two\\\\",
      "C:\\Program Files\\Tavrix\\",
      "\\\\server\\share",
      "back\\\"quote",
      "tab\there",
      "Привет, мир",
      "кавычка \" и \\",
      "&|<>^%PATH%",
      "  leading and trailing  ",
  };
  return args;
}

// The helper's output line as a list of strings.
std::vector<std::string> argumentListOf(const std::string& jsonLine) {
  const Json list = Json::parse(jsonLine, nullptr, false);
  if (!list.is_array()) return {"<not a list: " + jsonLine + ">"};
  return list.get<std::vector<std::string>>();
}

// Starts the helper through ShellExecute with `parameters` as the raw command-line text after the
// program, and returns the arguments it received (they come back through a file).
std::vector<std::string> argumentsFromRawCommandLine(const std::string& parameters) {
  const std::filesystem::path file = tempFolder() / std::filesystem::path(uniqueTestName("args") + ".json");
  const std::string prefix = "args-to-file " + quoteWindowsArgument(win32test::utf8Of(file.native()));
  const std::intptr_t started =
      shellExecute(0, "open", win32test::utf8Of(helperProgram().native()), prefix + " " + parameters, "", kSwHide);
  if (started <= 32) return {"<ShellExecute failed: " + std::to_string(started) + ">"};
  const auto deadline = std::chrono::steady_clock::now() + kHelperLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = readFile(file);
    if (text && !text->empty() && text->back() == '\n') {
      (void)deleteFile(file);
      return argumentListOf(text->substr(0, text->size() - 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {"<no arguments came back>"};
}

TEST(Win32CommandLineTest, AChildStartedWithArgumentsReceivesExactlyThem) {
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), hardArguments().begin(), hardArguments().end());
  const auto run = runHelper(args);
  ASSERT_EQ(run.exitCode, 0) << run.error;
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(argumentListOf(run.lines[0]), hardArguments());
}

TEST(Win32CommandLineTest, EachQuotedArgumentComesBackAsItWas) {
  std::string line;
  for (const std::string& arg : hardArguments()) line += " " + quoteWindowsArgument(arg);
  EXPECT_EQ(splitWindowsCommandLine(line), hardArguments());
  EXPECT_EQ(argumentsFromRawCommandLine(line), hardArguments());
}

// Command lines written by people (shortcuts, the shell, other programs): the portable splitter
// reads them as Windows does.
TEST(Win32CommandLineTest, TheSplitterReadsRawCommandLinesAsWindowsDoes) {
  const std::string lines[] = {
      "a b\tc",
      "   spaced    out   ",
      "\"quoted part\"glued on",
      "a\\\\b c\\d",
      "a\\\\\\\"b",
      "a\\\\\\\\\"b c\"",
      "\"unterminated quote",
      "\"\" empty",
      "\"a\"\"b\"",
      "\"a\"\"\"b\"",
      "--key=\"value with space\"",
      "\"Ключ\" значение",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(argumentsFromRawCommandLine(line), splitWindowsCommandLine(line));
  }
}

}  // namespace
}  // namespace tavrix::platform
