#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/cancel.h"
#include "common/task.h"
#include "log_capture.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;

// Waits (up to a generous bound) for the log to hold exactly `expected`.
bool logBecomes(const LogCapture& capture, const std::regex& expected) {
  return CancelToken::background().waitUntil([&] { return std::regex_match(capture.text(), expected); }, 10s, 5ms);
}

struct PanicCase {
  const char* name;
  std::function<void()> body;
  const char* expectedLine;
};

void PrintTo(const PanicCase& c, std::ostream* os) { *os << c.name; }

class RunGuardedPanics : public ::testing::TestWithParam<PanicCase> {};

TEST_P(RunGuardedPanics, LogsOneLineAndReportsTheFault) {
  LogCapture capture;
  EXPECT_FALSE(runGuarded("settings writer", GetParam().body));
  EXPECT_TRUE(std::regex_match(capture.text(), std::regex(logLinePattern(GetParam().expectedLine))))
      << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunGuardedPanics,
    ::testing::Values(
        PanicCase{"StdException", [] { throw std::runtime_error("disk full"); },
                  "FATAL PANIC in settings writer: disk full"},
        PanicCase{"LogicError", [] { throw std::out_of_range("index 7"); },
                  "FATAL PANIC in settings writer: index 7"},
        PanicCase{"NonStdException", [] { throw 42; }, "FATAL PANIC in settings writer: unknown exception"}),
    [](const ::testing::TestParamInfo<PanicCase>& p) { return p.param.name; });

TEST(RunGuarded, CleanTaskReturnsTrueAndLogsNothing) {
  LogCapture capture;
  bool ran = false;
  EXPECT_TRUE(runGuarded("quiet", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(capture.text(), "");
}

TEST(GoTask, FaultInDetachedTaskIsLoggedAndTheProcessGoesOn) {
  LogCapture capture;
  goTask("health check", [] { throw std::runtime_error("probe failed"); });
  EXPECT_TRUE(logBecomes(capture, std::regex(logLinePattern("FATAL PANIC in health check: probe failed"))))
      << capture.text();

  std::atomic<bool> ran{false};
  goTask("after the fault", [&] { ran = true; });
  EXPECT_TRUE(CancelToken::background().waitUntil([&] { return ran.load(); }, 10s, 1ms));
}

TEST(TaskGroup, JoinWaitsForEveryTask) {
  std::atomic<int> finished{0};
  TaskGroup group;
  for (int i = 0; i < 5; ++i) {
    group.go("worker", [&] {
      CancelToken::background().sleepFor(20ms);
      ++finished;
    });
  }
  group.join();
  EXPECT_EQ(finished.load(), 5);
}

TEST(TaskGroup, JoinTwiceAndGoAfterJoin) {
  std::atomic<int> finished{0};
  TaskGroup group;
  group.go("first", [&] { ++finished; });
  group.join();
  group.join();
  EXPECT_EQ(finished.load(), 1);
  group.go("second", [&] {
    CancelToken::background().sleepFor(20ms);
    ++finished;
  });
  group.join();
  EXPECT_EQ(finished.load(), 2);
}

TEST(TaskGroup, DestructionJoins) {
  std::atomic<bool> finished{false};
  {
    TaskGroup group;
    group.go("slow", [&] {
      CancelToken::background().sleepFor(30ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(TaskGroup, FaultingTaskIsLoggedAndOthersStillRun) {
  LogCapture capture;
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    group.go("bad", [] { throw std::runtime_error("broken pipe"); });
    group.go("good", [&] { ++finished; });
    group.join();
  }
  EXPECT_EQ(finished.load(), 1);
  EXPECT_TRUE(std::regex_match(capture.text(), std::regex(logLinePattern("FATAL PANIC in bad: broken pipe"))))
      << capture.text();
}

// A group that lives as long as the process starts a few tasks per connection: the ended ones
// must not pile up (each unjoined thread keeps its stack) until the group is destroyed.
TEST(TaskGroup, EndedTasksAreJoinedWhenTheNextStarts) {
  const CancelToken stop = CancelToken::background().child();
  std::atomic<int> finished{0};
  TaskGroup group;
  group.go("long", [&] { stop.waitCancelled(10s); });
  for (int i = 0; i < 20; ++i) group.go("short", [&] { ++finished; });
  ASSERT_TRUE(CancelToken::background().waitUntil([&] { return finished.load() == 20; }, 10s, 1ms));
  // Each new task joins those that have ended: soon only the long one and the newest are held.
  EXPECT_TRUE(CancelToken::background().waitUntil(
      [&] {
        group.go("next", [] {});
        return group.size() <= 2;
      },
      10s, 1ms));
  EXPECT_GE(group.size(), 1u);  // the long task still runs
  stop.cancel();
  group.join();
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, TaskEndsThroughTheTokenItWasGiven) {
  const CancelToken stop = CancelToken::background().child();
  std::atomic<bool> sleptFully{true};
  TaskGroup group;
  group.go("waiter", [&] { sleptFully = stop.sleepFor(10s); });
  CancelToken::background().sleepFor(10ms);
  stop.cancel();
  group.join();
  EXPECT_FALSE(sleptFully.load());
}

}  // namespace
}  // namespace tavrix::testing
