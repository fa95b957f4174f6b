// The single-instance mutex between real processes.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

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

}  // namespace
}  // namespace tavrix
