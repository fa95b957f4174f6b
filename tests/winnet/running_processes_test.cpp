// The split-tunnelling picker's list of running programs, from stand-in processes on the
// simulated host: system and client programs left out, one entry per name whatever its letter
// case, sorted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/stand_in_processes.h"
#include "winnet/running_processes.h"

namespace tavrix::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST(RunningUserProcesses, LeavesOutSystemAndOwnProgramsAndListsEachNameOnceSorted) {
  StandInProcesses standIns;
  for (const char* name : {"TavrixPickerA.exe", "tavrixpickera.exe", "TavrixPickerB.EXE", "svchost.exe",
                           "Tavrix.exe", "xray.exe", "tavrix_picker_notes.txt"}) {
    standIns.startOrphan(name);
  }
  const std::vector<std::string> names = GetRunningUserProcesses();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto count = [&](const std::string& wanted) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return iequalsAscii(n, wanted); });
  };
  EXPECT_EQ(count("TavrixPickerA.exe"), 1) << "two spellings of one name appear once";
  EXPECT_THAT(names, Contains("TavrixPickerB.EXE")) << "the name keeps the case the list reports";
  for (const char* hidden : {"svchost.exe", "Tavrix.exe", "xray.exe", "tavrix_picker_notes.txt"}) {
    EXPECT_EQ(count(hidden), 0) << hidden;
  }
}

}  // namespace
}  // namespace tavrix::testing
