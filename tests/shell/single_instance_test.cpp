// The single-instance mutex between real processes.
#include <gtest/gtest.h>

#include "platform/named_mutex.h"
#include "platform/sim/sim_host.h"
#include "shell/process_state.h"
#include "shell/single_instance.h"
#include "support/helper_process.h"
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

TEST_F(SingleInstanceTest, FallsBackToTheSessionNamespace) {
  sim::setGlobalNamespaceAllowed(false);
  auto acquired = AcquireSingleInstanceMutex();
  ASSERT_TRUE(acquired.acquired);
  // It is the "Local\" one that is now taken.
  auto probe = platform::createMutex(kLocalName, false);
  EXPECT_EQ(probe.lastError, platform::kErrorAlreadyExists);
  platform::closeMutexHandle(probe.handle);
}

TEST(DeepLinkHandOver, EmptyAndOversizedLinksAreNotSent) {
  EXPECT_FALSE(SendDeepLinkToExistingInstance(""));
  EXPECT_FALSE(SendDeepLinkToExistingInstance(std::string(4097, 'a')));
}

}  // namespace
}  // namespace tavrix
