#pragma once
// Test support for connections through the offline demo: a manager on a private simulated host
// with the demo's key and servers, the real core downloaded from the demo's service, and a look
// at which demo server carries the tunnel.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lifecycle_fixture.h"
#include "manager/xray_manager.h"
#include "support/demo_service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrix::testing {

// The demo page through the core's HTTP inbound: which demo server carried it ("" when none did).
std::string demoServerCarrying(const DemoService& demo);

class DemoConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::uint32_t runningCorePid();
  void selectServer(int index);
  // Whether the core's HTTP inbound accepts connections within 30 s.
  bool coreListens();

  ScopedSimHost host_;
  DemoService demo_;
  TempDir install_;
  std::shared_ptr<XrayManager> m_;
  HookRecorder hooks_;
};

}  // namespace tavrix::testing
