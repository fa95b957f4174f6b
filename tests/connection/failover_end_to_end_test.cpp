// Failover and failback with the real pieces: a connection through the offline demo's servers
// whose server is black-holed (its process stopped, so connections are accepted and never
// answered, as a censor's filter makes them) moves to the next server by itself, and comes back
// once the first server answers direct probes again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "common/cancel.h"
#include "demo_connection_fixture.h"
#include "support/loopback_http.h"
#include "winnet/physical_route.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A failover needs six dead ticks and a reload; a failback needs two direct probes and a reload.
constexpr auto kFailoverPatience = 60s;

class FailoverEndToEnd : public DemoConnectionTest {
 protected:
  void SetUp() override {
    DemoConnectionTest::SetUp();
    m_->failoverTimings.watchdogDelay = 100ms;
    m_->failoverTimings.watchdogTick = 300ms;
    m_->failoverTimings.failbackInterval = 300ms;
    m_->tunnelChecks.urls = {demo_.checkUrl()};
    m_->tunnelChecks.limit = 1500ms;
    // The device itself is online: its direct probe answers.
    m_->directProbeTargets.urls = {"http://127.0.0.1:" + std::to_string(internet_.port()) + "/"};
    m_->connectionHooks.triggerSmartFailover = [this](const std::string& reason) { m_->triggerSmartFailover(reason); };
    // A watchdog begins only when the test lets one begin: on a slow machine a core that has not
    // settled yet fails its first probes, and six of them would switch servers before the test
    // black-holes anything.
    m_->failoverTimings.watchdogStartGate = [this](const CancelToken& lifetime) {
      return lifetime.waitUntil([this] { return takeWatchdogStart(); }, std::chrono::hours(1), 10ms);
    };
  }

  void letOneWatchdogBegin() { watchdogStarts_.fetch_add(1); }
  bool takeWatchdogStart() {
    for (int left = watchdogStarts_.load(); left > 0;) {
      if (watchdogStarts_.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }

  bool eventually(const std::function<bool()>& condition) {
    return CancelToken::background().waitUntil(condition, kFailoverPatience, 50ms);
  }
  // The switch is decided before the reload replaces the core: each of these also waits for a core
  // other than `previousCore`, the one that ran before the switch.
  bool inFallbackOn(int server, std::uint32_t previousCore) {
    std::lock_guard lock(m_->mu);
    return m_->inFallbackMode && m_->fallbackServerIndex == server && m_->isRunning && m_->cmd &&
           m_->cmd->pid() != previousCore;
  }
  bool backOnTheUsersServer(std::uint32_t previousCore) {
    std::lock_guard lock(m_->mu);
    return !m_->inFallbackMode && m_->isRunning && m_->cmd && m_->cmd->pid() != previousCore;
  }
  bool logShows(const std::string& line) { return m_->GetLatestLog().find(line) != std::string::npos; }

  LoopbackHttpServer internet_{[](const std::string&) { return CannedResponse{204, ""}; }};
  std::atomic<int> watchdogStarts_{0};
};

TEST_F(FailoverEndToEnd, ABlackHoledServerIsLeftForTheNextAndTheConnectionReturnsWhenItAnswersAgain) {
  // The server list's latency probes found the physical interface, as they do before a connect.
  ASSERT_GT(physicalInterfaceBinding().interfaceIndex, 0);
  ASSERT_TRUE(m_->Start(0));
  ASSERT_TRUE(coreListens());
  ASSERT_EQ(demoServerCarrying(demo_), demo_.servers()[0].serverName) << m_->GetLatestLog();

  // The first server's connection settled; its watchdog now watches it being black-holed. The
  // watchdogs of the connections that follow stay held: the failback probes decide the return.
  letOneWatchdogBegin();
  const std::uint32_t firstCore = runningCorePid();
  demo_.pauseServer(0);
  ASSERT_TRUE(eventually([&] { return inFallbackOn(1, firstCore); })) << m_->GetLatestLog();
  const std::uint32_t fallbackCore = runningCorePid();
  ASSERT_TRUE(coreListens());
  EXPECT_EQ(demoServerCarrying(demo_), demo_.servers()[1].serverName) << m_->GetLatestLog();
  EXPECT_TRUE(eventually([&] {
    for (const std::string& script : hooks_.pageScripts()) {
      if (script.find("\"auto\":true,\"server\":1,\"status\":\"connected\",\"success\":true") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  const std::string target = "127.0.0.1:" + std::to_string(demo_.servers()[0].port);
  ASSERT_TRUE(eventually([&] { return logShows("[Failback Probe] Primary node " + target + " still restricted: "); }))
      << m_->GetLatestLog();
  EXPECT_TRUE(inFallbackOn(1, firstCore)) << "no return while the server stays black-holed";
  EXPECT_EQ(runningCorePid(), fallbackCore);

  demo_.resumeServer(0);
  ASSERT_TRUE(eventually([&] { return backOnTheUsersServer(fallbackCore); })) << m_->GetLatestLog();
  ASSERT_TRUE(coreListens());
  EXPECT_EQ(demoServerCarrying(demo_), demo_.servers()[0].serverName) << m_->GetLatestLog();
  const std::string log = m_->GetLatestLog();
  EXPECT_THAT(log, HasSubstr("[Failback Probe] Successful probe to " + target + " (2/2)"));
  EXPECT_THAT(log, HasSubstr("[Smart Failback] Restrictions lifted! Returning to primary server '" +
                             demo_.servers()[0].name + "'..."));
}

}  // namespace
}  // namespace tavrix::testing
