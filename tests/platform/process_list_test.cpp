// The simulated process list: real processes from /proc, with the test hooks for image name and
// creator, and ending a process by its id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/process_list.h"
#include "platform/sim/sim_process_list.h"
#include "support/stand_in_processes.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;
using testing::StandInProcesses;

std::optional<ProcessEntry> findProcess(const std::vector<ProcessEntry>& processes, std::uint32_t pid) {
  auto it = std::ranges::find(processes, pid, &ProcessEntry::pid);
  if (it == processes.end()) return std::nullopt;
  return *it;
}

std::vector<ProcessEntry> snapshot() {
  auto processes = processSnapshot();
  if (!processes) ADD_FAILURE() << processes.error().message;
  return processes.value_or(std::vector<ProcessEntry>{});
}

// Lifts the termination limit at the end of a test.
struct TerminationLimit {
  explicit TerminationLimit(std::set<std::uint32_t> pids) { sim::limitTerminationTo(std::move(pids)); }
  ~TerminationLimit() { sim::limitTerminationTo(std::nullopt); }
};

TEST(ProcessSnapshot, ListsThisProcessWithItsParentAndProgramName) {
  const auto self = findProcess(snapshot(), static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parentPid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(self->imageName, "tavrix_platform_tests");
}

TEST(ProcessSnapshot, StandInsReportTheirSimulatedNameAndCreator) {
  StandInProcesses standIns;
  const pid_t orphan = standIns.startOrphan("msedgewebview2.exe");
  const auto pair = standIns.startWithLiveParent("MsEdgeWebView2.exe");
  const auto processes = snapshot();

  const auto orphanEntry = findProcess(processes, static_cast<std::uint32_t>(orphan));
  ASSERT_TRUE(orphanEntry);
  EXPECT_EQ(orphanEntry->imageName, "msedgewebview2.exe");
  EXPECT_NE(orphanEntry->parentPid, static_cast<std::uint32_t>(::getpid())) << "its creator, not its reaper";
  EXPECT_FALSE(findProcess(processes, orphanEntry->parentPid)) << "its creator has ended";

  const auto child = findProcess(processes, static_cast<std::uint32_t>(pair.child));
  const auto parent = findProcess(processes, static_cast<std::uint32_t>(pair.parent));
  ASSERT_TRUE(child);
  ASSERT_TRUE(parent);
  EXPECT_EQ(child->imageName, "MsEdgeWebView2.exe");
  EXPECT_EQ(child->parentPid, static_cast<std::uint32_t>(pair.parent));
  EXPECT_EQ(parent->imageName, "sleep") << "without the hook a process reports its program file";
}

TEST(TerminateProcess, EndsTheProcessAndWaitsForIt) {
  StandInProcesses standIns;
  const pid_t pid = standIns.startOrphan("victim.exe");
  ASSERT_TRUE(StandInProcesses::running(pid));
  const auto terminated = terminateProcessById(static_cast<std::uint32_t>(pid), 1, 5000);
  ASSERT_TRUE(terminated) << terminated.error().message;
  EXPECT_FALSE(StandInProcesses::running(pid)) << "it had ended when the wait returned";
  EXPECT_EQ(StandInProcesses::reap(pid, 5s), std::optional<int>(SIGKILL));
  EXPECT_FALSE(findProcess(snapshot(), static_cast<std::uint32_t>(pid)));
}

TEST(WaitForProcessExit, WaitsForARunningProcessAndNotForOneThatIsGone) {
  StandInProcesses standIns;
  const pid_t pid = standIns.startOrphan("old-client.exe");
  ASSERT_TRUE(StandInProcesses::running(pid));
  EXPECT_FALSE(waitForProcessExit(static_cast<std::uint32_t>(pid), 100)) << "it still runs after the wait";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(waitForProcessExit(static_cast<std::uint32_t>(pid), 5000)) << "an ended process, not yet reaped, counts as ended";
  EXPECT_EQ(StandInProcesses::reap(pid, 5s), std::optional<int>(SIGKILL));
  EXPECT_TRUE(waitForProcessExit(static_cast<std::uint32_t>(pid), 100)) << "a process that is gone is not waited for";
}

TEST(TerminateProcess, RefusesWhatCannotBeOpened) {
  StandInProcesses standIns;
  const pid_t bystander = standIns.startOrphan("bystander.exe");
  std::uint32_t pidMax = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;

  const auto none = terminateProcessById(0, 1, 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "cannot open process 0: The parameter is incorrect.");
  const auto missing = terminateProcessById(pidMax + 1, 1, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot open process " + std::to_string(pidMax + 1) +
                                         ": The parameter is incorrect.");

  TerminationLimit limit({static_cast<std::uint32_t>(::getpid()) + 0x40000000u});
  const auto refused = terminateProcessById(static_cast<std::uint32_t>(bystander), 1, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot open process " + std::to_string(bystander) + ": Access is denied.");
  EXPECT_TRUE(StandInProcesses::running(bystander));
}

}  // namespace
}  // namespace tavrix::platform
