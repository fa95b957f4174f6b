// Cores left behind by an earlier run, with real processes on the simulated host: a copy of a
// sleeping program at the client's core path stands in for a stray core, another copy elsewhere
// for somebody else's "xray.exe". Only the client's own core is ever ended.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "manager/core_process.h"
#include "manager/stray_cores.h"
#include "platform/files.h"
#include "support/helper_process.h"
#include "support/scoped_env.h"
#include "support/stand_in_processes.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StrayCoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& dir : {appDir_.path(), foreignDir_.path()}) {
      fs::copy_file("/bin/sleep", dir / "xray.exe");
    }
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      reapChild(pid);
    }
  }
  // A sleeping copy of the program in `dir`; `imageName` renames it in the process list.
  pid_t startCore(const fs::path& dir, const char* imageName = nullptr) {
    ScopedEnv name("TAVRIX_SIM_IMAGE_NAME", imageName ? std::optional<std::string>(imageName) : std::nullopt);
    const pid_t pid = startProcess({(dir / "xray.exe").string(), "30"});
    started_.push_back(pid);
    return pid;
  }
  bool ended(pid_t pid) {
    return CancelToken::background().waitUntil([&] { return !StandInProcesses::running(pid); }, 10s);
  }

  ScopedSimHost host_;
  TempDir appDir_, foreignDir_;
  std::vector<pid_t> started_;
};

TEST_F(StrayCoresTest, ByNameOnlyTheCoreAtTheClientsPathIsEnded) {
  const pid_t ours = startCore(appDir_.path());
  const pid_t foreign = startCore(foreignDir_.path());
  KillZombieXray(appDir_.path());
  EXPECT_TRUE(ended(ours));
  EXPECT_TRUE(StandInProcesses::running(foreign)) << "somebody else's xray.exe is never killed";
}

TEST_F(StrayCoresTest, ThePidFileNamesACoreToEndOnlyWhenItsProgramIsTheClientsAndIsAlwaysDeleted) {
  // Renamed in the process list, so only the PID file can lead to them.
  const pid_t ours = startCore(appDir_.path(), "renamed-core.exe");
  const pid_t foreign = startCore(foreignDir_.path(), "renamed-other.exe");
  struct Case {
    const char* name;
    std::string fileText;
    pid_t expectEnded;  // 0: nothing ends
  };
  const Case cases[] = {
      {"somebody else's process", std::to_string(foreign), 0},
      {"not a number", "12ab", 0},
      {"empty", "  ", 0},
      {"our core, with white space", " " + std::to_string(ours) + "\r\n", ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::writeFile(corePidFilePath(appDir_.path()), c.fileText));
    KillZombieXray(appDir_.path());
    EXPECT_FALSE(fs::exists(corePidFilePath(appDir_.path())));
    if (c.expectEnded != 0) {
      EXPECT_TRUE(ended(c.expectEnded));
    }
    if (c.expectEnded != ours) {
      EXPECT_TRUE(StandInProcesses::running(ours));
    }
    EXPECT_TRUE(StandInProcesses::running(foreign));
  }
}

}  // namespace
}  // namespace tavrix::testing
