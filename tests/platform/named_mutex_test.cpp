#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/helper_process.h"
#include "platform/sim/sim_host.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

using tavrix::testing::HelperProcess;

// The outcome of a zero-timeout wait made from a thread other than the caller's.
std::uint32_t waitFromAnotherThread(Handle handle, std::uint32_t timeoutMs = 0) {
  std::uint32_t outcome = kWaitFailed;
  std::thread waiter([&] {
    outcome = waitForMutex(handle, timeoutMs);
    if (outcome == kWaitObject0 || outcome == kWaitAbandoned) releaseMutex(handle);
  });
  waiter.join();
  return outcome;
}

class NamedMutexTest : public ::testing::Test {
 protected:
  // Closes every handle a test created, whatever happened in it.
  Handle track(const CreateMutexResult& created) {
    if (created.handle != 0) handles_.push_back(created.handle);
    return created.handle;
  }
  void TearDown() override {
    for (Handle h : handles_) closeMutexHandle(h);
  }

  tavrix::testing::ScopedSimHost host_;
  std::vector<Handle> handles_;
};

TEST_F(NamedMutexTest, NewMutexIsOwnedOnlyWhenAskedAndOwnershipIsPerThreadAndRecursive) {
  const auto created = createMutex("Local\\Tavrix.Owner", true);
  const Handle owner = track(created);
  ASSERT_NE(owner, 0u);
  EXPECT_EQ(created.lastError, kErrorSuccess);

  const auto again = createMutex("Local\\Tavrix.Owner", true);
  const Handle second = track(again);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, owner);
  EXPECT_EQ(again.lastError, kErrorAlreadyExists);

  EXPECT_EQ(waitFromAnotherThread(second), kWaitTimeout);
  EXPECT_EQ(waitForMutex(second, 0), kWaitObject0);  // the owning thread enters again
  EXPECT_TRUE(releaseMutex(owner));
  EXPECT_EQ(waitFromAnotherThread(owner), kWaitTimeout) << "still owned once more";
  EXPECT_TRUE(releaseMutex(second));
  EXPECT_FALSE(releaseMutex(owner)) << "released more often than acquired";
  EXPECT_EQ(waitFromAnotherThread(owner), kWaitObject0);
}

TEST_F(NamedMutexTest, OpeningAnExistingMutexNeverGrantsOwnership) {
  const Handle first = track(createMutex("Local\\Tavrix.Existing", false));
  ASSERT_NE(first, 0u);
  const auto opened = createMutex("Local\\Tavrix.Existing", true);
  track(opened);
  EXPECT_EQ(opened.lastError, kErrorAlreadyExists);
  EXPECT_FALSE(releaseMutex(opened.handle)) << "the opener became the owner";
  EXPECT_EQ(waitFromAnotherThread(first), kWaitObject0);
}

TEST_F(NamedMutexTest, MutexGoesAwayWithItsLastHandle) {
  const auto first = createMutex("Local\\Tavrix.Lifetime", true);
  ASSERT_NE(first.handle, 0u);
  ASSERT_TRUE(releaseMutex(first.handle));
  EXPECT_TRUE(closeMutexHandle(first.handle));
  const auto recreated = createMutex("Local\\Tavrix.Lifetime", false);
  track(recreated);
  EXPECT_EQ(recreated.lastError, kErrorSuccess);
  EXPECT_EQ(waitFromAnotherThread(recreated.handle), kWaitObject0);
}

TEST_F(NamedMutexTest, ClosingTheLastHandleAnywhereEndsTheMutexEvenWhileOwned) {
  const auto first = createMutex("Local\\Tavrix.OwnedLifetime", true);
  ASSERT_NE(first.handle, 0u);
  EXPECT_TRUE(closeMutexHandle(first.handle));
  // Nobody else had it open, so it is gone: the next create makes a new, unowned one.
  const auto recreated = createMutex("Local\\Tavrix.OwnedLifetime", false);
  track(recreated);
  EXPECT_EQ(recreated.lastError, kErrorSuccess);
  EXPECT_EQ(waitFromAnotherThread(recreated.handle), kWaitObject0);
}

TEST_F(NamedMutexTest, OwningThreadKeepsItAfterClosingItsHandleAndAbandonsItWhenItEnds) {
  const Handle observer = track(createMutex("Local\\Tavrix.ThreadEnd", false));
  ASSERT_NE(observer, 0u);
  std::promise<void> closed;
  std::promise<void> mayEnd;
  std::thread owner([&] {
    const Handle own = createMutex("Local\\Tavrix.ThreadEnd", false).handle;
    const bool owned = waitForMutex(own, 0) == kWaitObject0;
    closeMutexHandle(own);
    closed.set_value();
    mayEnd.get_future().wait();
    EXPECT_TRUE(owned);
  });
  closed.get_future().wait();
  EXPECT_EQ(waitFromAnotherThread(observer), kWaitTimeout) << "a closed handle does not end ownership";
  mayEnd.set_value();
  owner.join();
  EXPECT_EQ(waitFromAnotherThread(observer), kWaitAbandoned) << "the owning thread ended holding it";
  EXPECT_EQ(waitForMutex(observer, 0), kWaitObject0) << "taken over once, it is an ordinary mutex again";
  EXPECT_TRUE(releaseMutex(observer));
}

TEST_F(NamedMutexTest, OpenFindsExistingMutexesAndNeverCreatesOne) {
  const auto missing = openMutex("Local\\Tavrix.Open");
  EXPECT_EQ(missing.handle, 0u);
  EXPECT_EQ(missing.lastError, kErrorFileNotFound);
  const Handle created = track(createMutex("Local\\Tavrix.Open", true));
  ASSERT_NE(created, 0u);
  const auto opened = openMutex("Local\\Tavrix.Open");
  track(opened);
  ASSERT_NE(opened.handle, 0u);
  EXPECT_EQ(opened.lastError, kErrorSuccess);
  EXPECT_EQ(waitFromAnotherThread(opened.handle), kWaitTimeout) << "the same object, owned by this thread";
  EXPECT_TRUE(releaseMutex(opened.handle));
}

TEST_F(NamedMutexTest, NamesAndNamespacesAreDistinctObjects) {
  ASSERT_NE(track(createMutex("Local\\Tavrix.Name", false)), 0u);
  struct Case {
    const char* name;
    std::uint32_t lastError;
  };
  const Case cases[] = {
      {"Local\\Tavrix.Name", kErrorAlreadyExists},
      {"Tavrix.Name", kErrorAlreadyExists},  // a bare name lives in the session namespace
      {"LOCAL\\Tavrix.Name", kErrorAlreadyExists},
      {"Local\\tavrix.name", kErrorSuccess},  // object names are case-sensitive
      {"Global\\Tavrix.Name", kErrorSuccess},
      {"Local\\Tavrix/Name", kErrorSuccess},
      {"Local\\Tavrix%2EName", kErrorSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = createMutex(c.name, false);
    track(created);
    ASSERT_NE(created.handle, 0u);
    EXPECT_EQ(created.lastError, c.lastError);
  }
}

TEST_F(NamedMutexTest, GlobalNamespaceCanBeDenied) {
  sim::setGlobalNamespaceAllowed(false);
  const auto global = createMutex("Global\\Tavrix.Denied", true);
  EXPECT_EQ(global.handle, 0u);
  EXPECT_EQ(global.lastError, kErrorAccessDenied);
  const auto local = createMutex("Local\\Tavrix.Denied", true);
  track(local);
  EXPECT_NE(local.handle, 0u);
  EXPECT_EQ(local.lastError, kErrorSuccess);
}

TEST_F(NamedMutexTest, UnknownHandlesFail) {
  const Handle closed = createMutex("Local\\Tavrix.Closed", false).handle;
  ASSERT_TRUE(closeMutexHandle(closed));
  for (Handle h : {Handle{0}, closed, Handle{0xDEAD}}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(waitForMutex(h, 0), kWaitFailed);
    EXPECT_FALSE(releaseMutex(h));
    EXPECT_FALSE(closeMutexHandle(h));
  }
}

// --- across processes ---

class NamedMutexAcrossProcessesTest : public NamedMutexTest {
 protected:
  static constexpr const char* kName = "Global\\Tavrix.CrossProcess";

  // Starts a helper that takes the mutex, and opens it here once the helper owns it.
  Handle openHeldBy(HelperProcess& helper) {
    EXPECT_EQ(helper.readLine().value_or("<no answer>"), "held");
    const auto opened = createMutex(kName, true);
    EXPECT_EQ(opened.lastError, kErrorAlreadyExists);
    return track(opened);
  }
};

TEST_F(NamedMutexAcrossProcessesTest, OwnerKilledWhileHoldingLeavesItAbandoned) {
  HelperProcess holder({"hold-mutex", kName});
  const Handle h = openHeldBy(holder);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(waitForMutex(h, 0), kWaitTimeout);
  EXPECT_EQ(waitForMutex(h, 50), kWaitTimeout);

  holder.kill();
  EXPECT_EQ(waitForMutex(h, 0), kWaitAbandoned);
  // Once taken over, it is an ordinary owned mutex again.
  EXPECT_TRUE(releaseMutex(h));
  EXPECT_EQ(waitForMutex(h, 0), kWaitObject0);
  EXPECT_TRUE(releaseMutex(h));
}

TEST_F(NamedMutexAcrossProcessesTest, OwnerThatReleasesHandsItOverCleanly) {
  HelperProcess holder({"hold-mutex-then-release", kName});
  const Handle h = openHeldBy(holder);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(waitForMutex(h, 0), kWaitTimeout);

  ASSERT_TRUE(holder.writeLine("go"));
  // The wait starts before the helper has released: it must wait for the release.
  EXPECT_EQ(waitForMutex(h, 5000), kWaitObject0);
  EXPECT_EQ(holder.readLine().value_or("<no answer>"), "released");
  EXPECT_EQ(holder.waitExitCode().value_or(-1), 0);
  EXPECT_TRUE(releaseMutex(h));
}

TEST_F(NamedMutexAcrossProcessesTest, OwnerThatClosesItsHandleKeepsItUntilItEnds) {
  HelperProcess holder({"hold-mutex-then-close", kName});
  const Handle h = openHeldBy(holder);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(holder.writeLine("go"));
  ASSERT_EQ(holder.readLine().value_or("<no answer>"), "closed");
  EXPECT_EQ(waitForMutex(h, 0), kWaitTimeout) << "the holder closed its handle but its thread still owns it";
  holder.closeInput();
  EXPECT_EQ(holder.waitExitCode().value_or(-1), 0);
  EXPECT_EQ(waitForMutex(h, 0), kWaitAbandoned) << "the holder ended owning it";
  EXPECT_TRUE(releaseMutex(h));
}

TEST_F(NamedMutexAcrossProcessesTest, OwnerThatReopensItAfterClosingItsHandleStillOwnsIt) {
  const auto created = createMutex(kName, true);
  ASSERT_EQ(created.lastError, kErrorSuccess);
  HelperProcess other({"hold-mutex", kName});  // keeps it open
  ASSERT_EQ(other.readLine().value_or("<no answer>"), "busy");
  ASSERT_TRUE(closeMutexHandle(created.handle));
  const auto reopened = createMutex(kName, false);
  track(reopened);
  EXPECT_EQ(reopened.lastError, kErrorAlreadyExists);
  EXPECT_EQ(waitForMutex(reopened.handle, 0), kWaitObject0) << "this thread still owns it, now twice";
  EXPECT_TRUE(releaseMutex(reopened.handle));
  EXPECT_TRUE(releaseMutex(reopened.handle));
  EXPECT_FALSE(releaseMutex(reopened.handle));
}

// A helper holding a mutex, started elevated (as a "runas" start would be) or as a standard process.
std::unique_ptr<HelperProcess> startMutexHolder(bool elevated, const std::vector<std::string>& args) {
  tavrix::testing::ScopedEnv elevation("TAVRIX_SIM_ELEVATED",
                                       elevated ? std::optional<std::string>("1") : std::nullopt);
  return std::make_unique<HelperProcess>(args);
}

TEST_F(NamedMutexAcrossProcessesTest, ElevatedCreatorsDefaultSecurityKeepsStandardProcessesOut) {
  struct Case {
    const char* name;
    bool holderElevated;
    const char* security;  // the helper's word for it
    bool openerElevated;
    std::uint32_t createError;
    std::uint32_t openError;
  };
  const Case cases[] = {
      {"Global\\Tavrix.Access.ElevatedDefault", true, "creator-default", false, kErrorAccessDenied,
       kErrorAccessDenied},
      {"Global\\Tavrix.Access.ElevatedDefaultElevatedOpener", true, "creator-default", true, kErrorAlreadyExists,
       kErrorSuccess},
      {"Global\\Tavrix.Access.ElevatedOpenToUsers", true, "interactive-users", false, kErrorAlreadyExists,
       kErrorSuccess},
      {"Global\\Tavrix.Access.StandardDefault", false, "creator-default", false, kErrorAlreadyExists,
       kErrorSuccess},
  };
  sim::setAdmin(false);  // the user is no administrator unless a process is elevated
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto holder = startMutexHolder(c.holderElevated, {"hold-mutex", c.name, c.security});
    ASSERT_EQ(holder->readLine().value_or("<no answer>"), "held");
    tavrix::testing::ScopedEnv opener("TAVRIX_SIM_ELEVATED",
                                      c.openerElevated ? std::optional<std::string>("1") : std::nullopt);
    const auto created = createMutex(c.name, true);
    track(created);
    EXPECT_EQ(created.lastError, c.createError);
    EXPECT_EQ(created.handle != 0, c.createError != kErrorAccessDenied);
    const auto opened = openMutex(c.name);
    track(opened);
    EXPECT_EQ(opened.lastError, c.openError);
    EXPECT_EQ(opened.handle != 0, c.openError == kErrorSuccess);
    if (opened.handle != 0) {
      EXPECT_EQ(waitForMutex(opened.handle, 0), kWaitTimeout) << "the holder owns it";
    }
  }
}

TEST_F(NamedMutexAcrossProcessesTest, ARefusedGlobalNamespaceStillOpensAnExistingMutex) {
  HelperProcess holder({"hold-mutex", kName});
  ASSERT_EQ(holder.readLine().value_or("<no answer>"), "held");
  sim::setGlobalNamespaceAllowed(false);  // refuses new objects, not existing ones
  const auto opened = createMutex(kName, true);
  track(opened);
  EXPECT_NE(opened.handle, 0u);
  EXPECT_EQ(opened.lastError, kErrorAlreadyExists);
  const auto other = createMutex("Global\\Tavrix.CrossProcess.New", true);
  EXPECT_EQ(other.handle, 0u);
  EXPECT_EQ(other.lastError, kErrorAccessDenied);
}

TEST_F(NamedMutexAcrossProcessesTest, SecondProcessFindsItBusyWhileThisProcessOwnsIt) {
  const auto created = createMutex(kName, true);
  track(created);
  ASSERT_EQ(created.lastError, kErrorSuccess);
  {
    HelperProcess other({"hold-mutex", kName});
    EXPECT_EQ(other.readLine().value_or("<no answer>"), "busy");
  }
  // Its handle died with it; this process still owns the mutex.
  EXPECT_EQ(waitFromAnotherThread(created.handle), kWaitTimeout);
  ASSERT_TRUE(releaseMutex(created.handle));
  ASSERT_TRUE(closeMutexHandle(created.handle));
  handles_.clear();

  // With every handle gone the next process creates it anew and owns it.
  HelperProcess next({"hold-mutex", kName});
  EXPECT_EQ(next.readLine().value_or("<no answer>"), "held");
}

}  // namespace
}  // namespace tavrix::platform
