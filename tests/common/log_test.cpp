#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"
#include "log_capture.h"

namespace tavrix::testing {

std::string logLinePattern(const std::string& message) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::regex_replace(message, special, R"(\$&)") + "\n";
}

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = split(text, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(Log, LineIsTimestampSpaceMessageNewline) {
  LogCapture capture;
  logLine("settings saved (3 keys)");
  logf("retry %d of %s", 2, "download");
  const std::string text = capture.text();
  const std::regex expected(logLinePattern("settings saved (3 keys)") + logLinePattern("retry 2 of download"));
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(Log, ConcurrentLinesStayWhole) {
  LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  const std::string filler(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLinesEach; ++i) logf("thread %d line %d %s", t, i, filler.c_str());
    });
  }
  for (auto& th : threads) th.join();

  const std::vector<std::string> got = lines(capture.text());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{100})");
  for (const std::string& line : got) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(Log, DescriptorFollowsTheAttachedFile) {
  EXPECT_EQ(logFileDescriptor(), STDERR_FILENO);
  {
    LogCapture capture;
    EXPECT_NE(logFileDescriptor(), STDERR_FILENO);
    // The descriptor is the attached file's: writing to it lands in the log.
    const std::string raw = "written by the crash reporter\n";
    ASSERT_EQ(::write(logFileDescriptor(), raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    EXPECT_EQ(capture.text(), raw);
  }
  EXPECT_EQ(logFileDescriptor(), STDERR_FILENO);
}

TEST(Log, AttachingAnotherFileClosesThePreviousOne) {
  LogCapture first;
  const int firstFd = logFileDescriptor();
  ASSERT_NE(::fcntl(firstFd, F_GETFD), -1);
  {
    LogCapture second;
    EXPECT_EQ(::fcntl(firstFd, F_GETFD), -1) << "the first log file is still open";
    logLine("to the second file");
    EXPECT_TRUE(std::regex_match(second.text(), std::regex(logLinePattern("to the second file"))));
  }
  EXPECT_EQ(first.text(), "");
}

}  // namespace
}  // namespace tavrix::testing
