// The single-instance mutex between real processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <thread>

#include "common/app_version.h"
#include "platform/window.h"
#include "platform/named_mutex.h"
#include "platform/sim/sim_host.h"
#include "shell/process_state.h"
#include "shell/single_instance.h"
#include "support/helper_process.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

const std::string kGlobalName = "Global\\TavrixVPN_SingleInstance_Mutex";
const std::string kLocalName = "Local\\TavrixVPN_SingleInstance_Mutex";

class SingleInstanceTest : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseSingleInstanceMutex(singleInstanceMutex.load()); }
  testing::ScopedSimHost host;
};

TEST_F(SingleInstanceTest, FirstAcquiresAndReleaseLetsTheNextIn) {
  auto first = AcquireSingleInstanceMutex();
  ASSERT_TRUE(first.acquired);
  EXPECT_EQ(singleInstanceMutex.load(), first.handle);
  ReleaseSingleInstanceMutex(first.handle);
  EXPECT_EQ(singleInstanceMutex.load(), 0u);
  auto second = AcquireSingleInstanceMutex();
  EXPECT_TRUE(second.acquired);
}

TEST_F(SingleInstanceTest, AnotherProcessHoldingItMakesAcquisitionFail) {
  testing::HelperProcess holder({"hold-mutex", kGlobalName});
  ASSERT_TRUE(holder.readLine() == "held");
  auto attempt = AcquireSingleInstanceMutex();
  EXPECT_FALSE(attempt.acquired);
  EXPECT_EQ(singleInstanceMutex.load(), 0u);
}

TEST_F(SingleInstanceTest, AKilledHoldersMutexIsTakenOverAsAbandoned) {
  testing::HelperProcess holder({"hold-mutex", kGlobalName});
  ASSERT_TRUE(holder.readLine() == "held");
  // Keep the mutex object alive across the holder's death, as a waiting instance would.
  auto observer = platform::createMutex(kGlobalName, false);
  ASSERT_NE(observer.handle, 0u);
  ASSERT_EQ(observer.lastError, platform::kErrorAlreadyExists);
  holder.kill();

  auto takeover = AcquireSingleInstanceMutex();
  EXPECT_TRUE(takeover.acquired);
  platform::closeMutexHandle(observer.handle);
}

TEST_F(SingleInstanceTest, ExistingWithoutOwnerFails) {
  // Open but unowned (e.g. another process only holds a handle): not abandoned, so not ours.
  auto unowned = platform::createMutex(kGlobalName, false);
  ASSERT_NE(unowned.handle, 0u);
  EXPECT_FALSE(AcquireSingleInstanceMutex().acquired);
  platform::closeMutexHandle(unowned.handle);
}

TEST_F(SingleInstanceTest, ReleaseHandsItToAWaitingInstanceWithoutAbandoningIt) {
  auto first = AcquireSingleInstanceMutex();
  ASSERT_TRUE(first.acquired);
  auto waiting = platform::createMutex(kGlobalName, false);
  ASSERT_EQ(waiting.lastError, platform::kErrorAlreadyExists);
  ReleaseSingleInstanceMutex(first.handle);
  std::uint32_t outcome = platform::kWaitFailed;
  std::thread([&] {
    outcome = platform::waitForMutex(waiting.handle, 0);
    const bool owned = outcome == platform::kWaitObject0 || outcome == platform::kWaitAbandoned;
    if (owned) platform::releaseMutex(waiting.handle);
  }).join();
  EXPECT_EQ(outcome, platform::kWaitObject0);
  platform::closeMutexHandle(waiting.handle);
}

// The elevated instance runs; a standard start of the same user (a shortcut, a deep link) comes next.
class SingleInstanceElevationTest : public SingleInstanceTest {
 protected:
  void SetUp() override { sim::setAdmin(false); }
  // A helper holding the mutex from an elevated process.
  void startElevatedHolder(const std::vector<std::string>& args) {
    testing::ScopedEnv elevated("TAVRIX_SIM_ELEVATED", "1");
    holder_.emplace(args);
    ASSERT_EQ(holder_->readLine().value_or("<no answer>"), "held");
  }
  std::optional<testing::HelperProcess> holder_;
};

TEST_F(SingleInstanceElevationTest, MutexOfAnElevatedInstanceThatMayNotBeOpenedMeansItRuns) {
  startElevatedHolder({"hold-mutex", kGlobalName});  // default security: closed to standard processes
  ASSERT_EQ(platform::openMutex(kGlobalName).lastError, platform::kErrorAccessDenied);
  EXPECT_FALSE(AcquireSingleInstanceMutex().acquired);
  EXPECT_EQ(singleInstanceMutex.load(), 0u);
  auto local = platform::createMutex(kLocalName, false);
  EXPECT_EQ(local.lastError, platform::kErrorSuccess) << "no session mutex was taken instead";
  platform::closeMutexHandle(local.handle);
}

TEST_F(SingleInstanceElevationTest, ElevatedInstancesMutexOpensForTheUsersStandardStarts) {
  {
    testing::ScopedEnv elevated("TAVRIX_SIM_ELEVATED", "1");
    ASSERT_TRUE(AcquireSingleInstanceMutex().acquired);
  }
  testing::HelperProcess standardStart({"hold-mutex", kGlobalName});
  EXPECT_EQ(standardStart.readLine().value_or("<no answer>"), "busy");
}

TEST_F(SingleInstanceTest, FallsBackToTheSessionNamespace) {
  sim::setGlobalNamespaceAllowed(false);
  auto acquired = AcquireSingleInstanceMutex();
  ASSERT_TRUE(acquired.acquired);
  // It is the "Local\" one that is now taken.
  auto probe = platform::createMutex(kLocalName, false);
  EXPECT_EQ(probe.lastError, platform::kErrorAlreadyExists);
  platform::closeMutexHandle(probe.handle);
}

// A second start finds the running instance through its broker, else through its main window.
// The running instance here is the helper program, shown to the process list under an image name.
struct RestoreCase {
  const char* name;
  std::vector<std::string> helper;
  const char* imageName;
  bool stopped;  // the whole process is frozen (SIGSTOP)
  bool shown;    // RestoreExistingInstance's answer and the main window's visibility
  bool ended;    // the running instance was terminated
};

TEST_F(SingleInstanceTest, RestoreWakesAnsweringInstancesAndEndsFrozenOnes) {
  const std::string mainTitle(kAppWindowTitle);
  const RestoreCase cases[] = {
      {"UI thread frozen: broker and main window do not answer", {"frozen-instance"}, "Tavrix.exe", false, false, true},
      {"main window of the client, answering", {"window-titled", mainTitle}, "Tavrix.exe", false, true, false},
      {"main window of an older build", {"window-titled", "Tavrix v1.0.90"}, "TAVRIX.EXE", false, true, false},
      {"the title, but another program", {"window-titled", mainTitle}, "Other.exe", false, false, false},
      {"the client, another window", {"window-titled", "Tavrix helper"}, "Tavrix.exe", false, false, false},
      {"main window of a stopped client", {"window-titled", mainTitle}, "Tavrix.exe", true, false, true},
  };
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::HelperProcess> running;
    {
      testing::ScopedEnv image("TAVRIX_SIM_IMAGE_NAME", std::string(c.imageName));
      running.emplace(c.helper);
    }
    const std::string said = running->readLine().value_or("<no answer>");
    ASSERT_TRUE(said == "ready" || said == "frozen") << said;
    if (c.stopped) ::kill(running->pid(), SIGSTOP);
    platform::Hwnd window = 0;
    for (const platform::Hwnd hwnd : platform::enumTopLevelWindows()) {
      if (platform::windowProcessId(hwnd) == static_cast<std::uint32_t>(running->pid()) &&
          platform::windowText(hwnd, kWindowTitleMaxUnits) == c.helper.back()) {
        window = hwnd;
      }
    }
    if (c.helper.size() > 1) {
      ASSERT_NE(window, 0u) << "the helper's window is listed with its title";
    }

    EXPECT_EQ(RestoreExistingInstance(), c.shown);
    // A termination is waited for (up to half a second) before RestoreExistingInstance returns.
    const pid_t pid = running->pid();
    const bool ended = running->waitEnded(c.ended ? std::chrono::seconds(5) : std::chrono::milliseconds(0));
    EXPECT_EQ(ended, c.ended);
    if (!ended && window != 0) {
      EXPECT_EQ(platform::isWindowVisible(window), c.shown);
    }
    if (!ended && c.stopped) ::kill(pid, SIGCONT);
  }
}

TEST_F(SingleInstanceTest, WindowTitlesAreCutWithoutSplittingACharacter) {
  const std::string title = "Tavrix VPN v1 " + std::string(300, 'x');
  testing::HelperProcess running({"window-titled", title});
  ASSERT_EQ(running.readLine().value_or("<no answer>"), "ready");
  const platform::Hwnd window = platform::findWindow("", title);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(platform::windowText(window, 256), title.substr(0, 255)) << "one unit is the terminator's";
  const std::string emoji = "Tavrix \U0001F600";  // the emoji is two UTF-16 units
  testing::HelperProcess second({"window-titled", emoji});
  ASSERT_EQ(second.readLine().value_or("<no answer>"), "ready");
  const platform::Hwnd other = platform::findWindow("", emoji);
  EXPECT_EQ(platform::windowText(other, 9), "Tavrix ") << "7 units, the pair does not fit in the 8 left";
  EXPECT_EQ(platform::windowText(other, 10), emoji);
}

}  // namespace
}  // namespace tavrix
