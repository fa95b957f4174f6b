// Named mutexes through kernel32: create and open, ownership, and the outcomes that another
// process's holding and ending cause.
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <string>

#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

using win32test::HelperOutput;
using win32test::runHelper;
using win32test::startHelper;
using win32test::uniqueTestName;

// Closes the handle at the end of a test.
struct MutexHandleCloser {
  Handle handle = 0;
  ~MutexHandleCloser() {
    if (handle != 0) closeMutexHandle(handle);
  }
};

TEST(Win32NamedMutexTest, CreatesOpensAndReportsAnExistingMutex) {
  for (const char* ns : {"Local\\", "Global\\"}) {
    SCOPED_TRACE(ns);
    const std::string name = ns + uniqueTestName("Mutex");
    EXPECT_EQ(openMutex(name).lastError, kErrorFileNotFound);

    const CreateMutexResult first = createMutex(name, true);
    MutexHandleCloser closeFirst{first.handle};
    ASSERT_NE(first.handle, 0u);
    EXPECT_EQ(first.lastError, kErrorSuccess);

    const CreateMutexResult second = createMutex(name, false, MutexSecurity::InteractiveUsers);
    MutexHandleCloser closeSecond{second.handle};
    ASSERT_NE(second.handle, 0u);
    EXPECT_EQ(second.lastError, kErrorAlreadyExists);

    const CreateMutexResult opened = openMutex(name);
    MutexHandleCloser closeOpened{opened.handle};
    ASSERT_NE(opened.handle, 0u);
    EXPECT_EQ(opened.lastError, kErrorSuccess);

    // The owner may wait again (ownership counts up) and must release as often.
    EXPECT_EQ(waitForMutex(opened.handle, 0), kWaitObject0);
    EXPECT_TRUE(releaseMutex(opened.handle));
    EXPECT_TRUE(releaseMutex(first.handle));
    EXPECT_FALSE(releaseMutex(first.handle)) << "released a mutex this thread no longer owns";
  }
}

TEST(Win32NamedMutexTest, InteractiveUsersSecurityCreatesAnOrdinaryMutex) {
  const std::string name = "Global\\" + uniqueTestName("Interactive");
  const CreateMutexResult created = createMutex(name, true, MutexSecurity::InteractiveUsers);
  MutexHandleCloser close{created.handle};
  ASSERT_NE(created.handle, 0u) << "error " << created.lastError;
  EXPECT_EQ(created.lastError, kErrorSuccess);
  const CreateMutexResult opened = openMutex(name);
  MutexHandleCloser closeOpened{opened.handle};
  EXPECT_NE(opened.handle, 0u) << "error " << opened.lastError;
  EXPECT_TRUE(releaseMutex(created.handle));
}

TEST(Win32NamedMutexTest, AMutexAnotherProcessHoldsIsNotGrantedAndTimesOut) {
  const std::string name = "Local\\" + uniqueTestName("Held");
  HelperOutput output;
  auto helper = startHelper({"mutex-hold", name, "60000"}, output);
  ASSERT_TRUE(helper) << helper.error().message;
  ASSERT_EQ(output.waitFirstLine().value_or("<no output>"), "owned");

  // Asking for ownership of an existing mutex does not grant it.
  const CreateMutexResult existing = createMutex(name, true);
  MutexHandleCloser close{existing.handle};
  ASSERT_NE(existing.handle, 0u);
  EXPECT_EQ(existing.lastError, kErrorAlreadyExists);
  EXPECT_EQ(waitForMutex(existing.handle, 50), kWaitTimeout);
  EXPECT_FALSE(releaseMutex(existing.handle));
  ASSERT_TRUE((*helper)->kill());
}

// The helper owns the mutex and ends without releasing it, by returning from main or by being
// killed; this process's handle keeps the mutex in existence meanwhile.
TEST(Win32NamedMutexTest, AnOwnerThatEndsWithoutReleasingLeavesItAbandoned) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "owner killed" : "owner returned from main");
    const std::string name = "Local\\" + uniqueTestName("Abandoned");
    HelperOutput output;
    auto helper = startHelper({"mutex-abandon", name}, output);
    ASSERT_TRUE(helper) << helper.error().message;
    ASSERT_EQ(output.waitFirstLine().value_or("<no output>"), "owned");
    const CreateMutexResult opened = openMutex(name);
    MutexHandleCloser close{opened.handle};
    ASSERT_NE(opened.handle, 0u);
    EXPECT_EQ(waitForMutex(opened.handle, 0), kWaitTimeout);

    if (killed) {
      ASSERT_TRUE((*helper)->kill());
    } else {
      // The helper ends once this mutex exists.
      const CreateMutexResult go = createMutex(name + ".go", false);
      MutexHandleCloser closeGo{go.handle};
      ASSERT_TRUE((*helper)->waitForExit(win32test::kHelperLimit));
      EXPECT_EQ((*helper)->exitCode(), 0);
    }
    EXPECT_EQ(waitForMutex(opened.handle, 10000), kWaitAbandoned);
    // This thread owns it now: released, the next wait is an ordinary one.
    EXPECT_TRUE(releaseMutex(opened.handle));
    EXPECT_EQ(waitForMutex(opened.handle, 0), kWaitObject0);
    EXPECT_TRUE(releaseMutex(opened.handle));
  }
}

}  // namespace
}  // namespace tavrix::platform
