// Linked into every test program: each test runs on a simulated host of its own, and ends every
// process it started.
//
// Before a test, TAVRIX_SIM_ROOT points at a fresh folder, so that a test without a host of its own
// (a ScopedSimHost) neither shares one with the tests that run beside it nor writes into the
// developer's own simulated host. After the test, any process still running on that host, or
// started by the support code and not reaped, fails the test and is killed; the folder goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "support/process_census.h"
#include "support/temp_dir.h"

namespace tavrix::testing {
namespace {

class PrivateHostPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    host_ = std::make_unique<TempDir>();
    ::setenv("TAVRIX_SIM_ROOT", host_->path().c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!host_) return;
    expectNoLeftoverProcesses(host_->path(), std::chrono::seconds(5));
    ::unsetenv("TAVRIX_SIM_ROOT");
    host_.reset();
  }

  std::unique_ptr<TempDir> host_;
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PrivateHostPerTest);
  return true;
}();

}  // namespace
}  // namespace tavrix::testing
