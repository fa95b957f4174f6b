// A started connection measures the public address through the tunnel soon after the core is up:
// the cache of the direct address is cleared when the connection begins, and the sources are asked
// through the core's HTTP inbound (here a loopback proxy that refuses, so the page is told
// "Защищено").
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "lifecycle_fixture.h"
#include "manager/xray_manager.h"
#include "support/loopback_http.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;

bool liveIpAfterStartEventually(const std::function<bool()>& condition) {
  return CancelToken::background().waitUntil(condition, 10s, 5ms);
}

TEST_F(LifecycleTest, AStartMeasuresThePublicAddressThroughTheTunnel) {
  LoopbackHttpServer inbound([](const std::string&) { return CannedResponse{403, "refused"}; });
  m_->liveIpOptions.tunnelProxy = "http://127.0.0.1:" + std::to_string(inbound.port());
  m_->lifecycleTimings.liveIpDelay = 10ms;
  {
    std::unique_lock lock(m_->ipMu);
    m_->cachedLiveIP = Json{{"ip", "203.0.113.77"}, {"isVpn", false}};
    m_->lastIPCheck = std::chrono::system_clock::now();
  }
  useFakeCore(FakeCore::RunsUntilInterrupted);
  ASSERT_TRUE(m_->Start(0));

  EXPECT_TRUE(liveIpAfterStartEventually([&] { return inbound.requestLines().size() == 3; }));
  for (const std::string& line : inbound.requestLines()) EXPECT_EQ(line.rfind("CONNECT ", 0), 0u) << line;
  const std::string callback = "window.onLiveIPUpdated && window.onLiveIPUpdated(";
  std::string script;
  EXPECT_TRUE(liveIpAfterStartEventually([&] {
    for (const std::string& s : hooks_.pageScripts()) {
      if (s.rfind(callback, 0) == 0) script = s;
    }
    return !script.empty();
  }));
  const Json record = Json::parse(script.substr(callback.size(), script.size() - callback.size() - 1));
  EXPECT_EQ(record["ip"], "Защищено");
  EXPECT_EQ(record["isVpn"], true);
  std::shared_lock lock(m_->ipMu);
  EXPECT_EQ(m_->cachedLiveIP, record);
}

}  // namespace
}  // namespace tavrix::testing
