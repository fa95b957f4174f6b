// Latency probes and probe rounds against real loopback peers: servers that answer, refuse or
// never answer, the tolerated failures, the server in use, single-flight rounds and the page's
// callback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "health/loopback_listeners.h"
#include "health/probe_rules.h"
#include "health/server_telemetry.h"
#include "manager/main_page.h"
#include "platform/files.h"
#include "subscription/server_cache.h"
#include "support/server_list_fixture.h"
#include "winnet/physical_route.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using testing::serverRow;

// Short limits: a black hole costs two attempts and the pause between them.
constexpr LinkHealthTimings kProbeTestTimings{.probeAttempt = 250ms, .probeRetryPause = 10ms};

// A row probed at 127.0.0.1 (through the front), or at the direct servers' own address when its
// name makes it direct.
ServerProfile probedRow(std::string name, int port, int index = 0, int ping = 0) {
  const bool direct = name.find("direct") != std::string::npos;
  ServerProfile s = serverRow(std::move(name), direct ? testing::kDirectServerIp : "127.0.0.1", port, false, ping);
  s.Index = index;
  return s;
}

class ServerProbeTest : public testing::ServerListTest {
 protected:
  void SetUp() override {
    SetCachedPhysicalRoute(std::nullopt);
    m->linkHealthTimings = kProbeTestTimings;
    std::lock_guard lock(serverTelemetryMu);
    serverTelemetry.clear();
  }
  void TearDown() override {
    setMainPageScriptRunner({});
    testing::ServerListTest::TearDown();
    SetCachedPhysicalRoute(std::nullopt);
  }
  // From now on the scripts the manager runs in the page are kept in pageScripts_.
  void recordPageScripts() {
    setMainPageScriptRunner([this](std::string_view script) {
      std::lock_guard lock(pageScriptsMu_);
      pageScripts_.emplace_back(script);
    });
  }
  std::vector<std::string> pageScripts() {
    std::lock_guard lock(pageScriptsMu_);
    return pageScripts_;
  }
  ServerTelemetryState record(const ServerProfile& s) {
    std::lock_guard lock(serverTelemetryMu);
    return serverTelemetry.at(serverTelemetryKey(s));
  }

 private:
  std::mutex pageScriptsMu_;
  std::vector<std::string> pageScripts_;
};

TEST_F(ServerProbeTest, ProbeOutcomesOfAnsweringRefusingAndSilentServers) {
  testing::AcceptingListener answering;
  testing::AcceptingListener answeringDirect(testing::kDirectServerIp);
  testing::BlackHoleListener silent;
  const int refusing = testing::refusingLoopbackPort();
  const struct {
    const char* what;
    ServerProfile server;
    bool available;
    int lowestPing;  // the probe's latency is at least this
  } cases[] = {
      // Through the front a loopback connection of 0 ms counts as 15 ms, plus the front penalty.
      {"front server answers", probedRow("Velcor front", answering.port()), true, 45 + 1},
      {"kyravel front server answers", probedRow("NL front", answering.port()), true, 48 + 1},
      {"direct server answers", probedRow("Velcor direct", answeringDirect.port()), true, 1},
      {"never measured, refused", probedRow("Velcor refused", refusing), false, -1},
      {"never measured, no answer", probedRow("Velcor silent", silent.port()), false, -1},
      {"measured before, refused once", probedRow("Velcor known", refusing, 0, 80), true, 80},
  };
  for (const auto& c : cases) {
    const LivenessProbe probe = m->probeServerLiveness(c.server);
    EXPECT_EQ(probe.available, c.available) << c.what;
    if (c.available) {
      EXPECT_GE(probe.latencyMs, c.lowestPing) << c.what;
    } else {
      EXPECT_EQ(probe.latencyMs, -1) << c.what;
    }
    EXPECT_EQ(record(c.server).lastGoodPing, probe.latencyMs) << c.what;
  }
  EXPECT_EQ(answering.acceptedOnceAtLeast(2), 2) << "one connection per answering server";
  EXPECT_EQ(answeringDirect.acceptedOnceAtLeast(1), 1);
}

TEST_F(ServerProbeTest, TwoFailuresInARowAreToleratedTheThirdMarksTheServerUnavailable) {
  auto peer = std::make_unique<testing::AcceptingListener>();
  const int port = peer->port();
  const ServerProfile server = probedRow("Velcor flaky", port);
  auto answer = [&](bool answers) {
    if (answers && !peer) peer = std::make_unique<testing::AcceptingListener>("127.0.0.1", port);
    if (!answers) peer.reset();  // the port refuses
    return m->probeServerLiveness(server);
  };

  const LivenessProbe first = answer(true);
  ASSERT_TRUE(first.available);
  int lastGood = first.latencyMs;
  const struct {
    bool answers;
    bool available;
    int fails;
  } steps[] = {
      {false, true, 1}, {false, true, 2},  // tolerated: the last good latency stays
      {true, true, 0},                     // one success clears the count
      {false, true, 1}, {false, true, 2}, {false, false, 3},
      {true, true, 0},                     // back, with a fresh measurement
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const LivenessProbe probe = answer(steps[i].answers);
    EXPECT_EQ(probe.available, steps[i].available) << "step " << i;
    EXPECT_EQ(record(server).consecutiveFails, steps[i].fails) << "step " << i;
    if (steps[i].answers) {
      EXPECT_GE(probe.latencyMs, 45 + 1) << "step " << i << ": a front server's time includes the penalty";
      lastGood = probe.latencyMs;
    } else {
      EXPECT_EQ(probe.latencyMs, steps[i].available ? lastGood : -1) << "step " << i;
    }
  }
  EXPECT_NE(record(server).lastSuccessAt, WallTime{});
}

TEST_F(ServerProbeTest, TheServerInUseIsAlwaysAvailableAndItsFailuresAreNotCounted) {
  testing::AcceptingListener answering(testing::kDirectServerIp);
  const int refusing = testing::refusingLoopbackPort();
  const struct {
    const char* what;
    bool running;
    std::int64_t selected;
    int fallbackIndex;  // -1: not in fallback mode
    ServerProfile server;
    bool available;
    int ping;  // 0: at least 10 (a measured loopback connection)
    int fails;
  } cases[] = {
      {"in use, no answer, never measured", true, 3, -1, probedRow("Use A", refusing, 3), true, 145, 0},
      {"in use, no answer, measured before", true, 3, -1, probedRow("Use B", refusing, 3, 70), true, 70, 0},
      {"in use, answers", true, 3, -1, probedRow("Use C direct", answering.port(), 3), true, 0, 0},
      {"the fallback server is the one in use", true, 3, 5, probedRow("Use D", refusing, 5), true, 145, 0},
      {"the selected server in fallback mode is not", true, 3, 5, probedRow("Use E", refusing, 3), false, -1, 1},
      {"core stopped", false, 3, -1, probedRow("Use F", refusing, 3), false, -1, 1},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(m->mu);
      m->isRunning = c.running;
      m->settings.SelectedServer = c.selected;
      m->inFallbackMode = c.fallbackIndex >= 0;
      m->fallbackServerIndex = c.fallbackIndex;
    }
    const LivenessProbe probe = m->probeServerLiveness(c.server);
    EXPECT_EQ(probe.available, c.available) << c.what;
    if (c.ping == 0) {
      EXPECT_GE(probe.latencyMs, 10) << c.what;
    } else {
      EXPECT_EQ(probe.latencyMs, c.ping) << c.what;
    }
    EXPECT_EQ(record(c.server).consecutiveFails, c.fails) << c.what;
  }
}

TEST_F(ServerProbeTest, ARoundProbesEveryServerMergesTheFiguresAndSavesTheCache) {
  testing::AcceptingListener dramonFront;
  testing::AcceptingListener dramonDirect(testing::kDirectServerIp);
  testing::BlackHoleListener silent;
  std::vector<ServerProfile> list = {
      probedRow("Dramon front", dramonFront.port(), 0),
      probedRow("Dramon direct", dramonDirect.port(), 1),
      probedRow("Velcor silent", silent.port(), 2),
  };
  list[2].Available = true;
  list[2].Load = 20;
  setServers(list, list.size());

  const std::vector<ServerProfile> result = m->performPingsProbe();
  ASSERT_EQ(result.size(), 3u);
  {
    std::lock_guard lock(m->mu);
    EXPECT_EQ(result, m->servers);
  }
  EXPECT_TRUE(result[0].Available);
  EXPECT_TRUE(result[1].Available);
  // The front's figure is raised above the direct route to the same node.
  EXPECT_GE(result[0].PingMs, result[1].PingMs + 10);
  for (int i : {0, 1}) {
    EXPECT_GE(result[i].Load, 8);
    EXPECT_LE(result[i].Load, 30);
  }
  EXPECT_FALSE(result[2].Available);
  EXPECT_EQ(result[2].PingMs, -1);
  EXPECT_EQ(result[2].Load, 0);
  EXPECT_EQ(pingProbeRunning.load(), 0);

  Result<std::string> cache = platform::readFile(serversCachePath(m->appDir));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(decodeServerRows(*cache), std::optional(result));
}

TEST_F(ServerProbeTest, ARoundDuringARoundReturnsTheListWithoutProbing) {
  testing::AcceptingListener answering;
  testing::BlackHoleListener silent;
  const std::vector<ServerProfile> before = {probedRow("Velcor A", answering.port(), 0),
                                             probedRow("Velcor silent", silent.port(), 1)};
  setServers(before, before.size());
  m->linkHealthTimings.probeAttempt = 1s;  // the first round is surely still running meanwhile

  std::future<std::vector<ServerProfile>> first =
      std::async(std::launch::async, [&] { return m->performPingsProbe(); });
  ASSERT_TRUE(CancelToken::background().waitUntil([] { return pingProbeRunning.load() == 1; }, 10s));
  EXPECT_EQ(m->performPingsProbe(), before);
  const std::vector<ServerProfile> probed = first.get();
  EXPECT_TRUE(probed[0].Available);
  EXPECT_EQ(answering.acceptedOnceAtLeast(1), 1) << "only the first round probed";
  EXPECT_EQ(pingProbeRunning.load(), 0);
}

TEST_F(ServerProbeTest, AListChangedDuringTheRoundTakesTheFiguresByNameAndAddress) {
  testing::AcceptingListener answering;
  testing::BlackHoleListener silent;
  setServers({probedRow("Velcor A", answering.port(), 0), probedRow("Velcor silent", silent.port(), 1)}, 2);
  m->linkHealthTimings.probeAttempt = 1s;

  std::future<std::vector<ServerProfile>> round =
      std::async(std::launch::async, [&] { return m->performPingsProbe(); });
  ASSERT_TRUE(CancelToken::background().waitUntil([] { return pingProbeRunning.load() == 1; }, 10s));
  ServerProfile added = probedRow("Velcor new", answering.port(), 0, 33);
  added.Available = true;
  added.Load = 17;
  ServerProfile moved = probedRow("Velcor A", answering.port(), 1);
  moved.Address = "127.0.0.9";  // same name, another address: not the probed row
  {
    std::lock_guard lock(m->mu);  // the round is running
    setServers({added, probedRow("Velcor A", answering.port(), 1), moved}, 3);
  }

  const std::vector<ServerProfile> result = round.get();
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], added) << "a row the round did not probe keeps its figures";
  EXPECT_TRUE(result[1].Available);
  EXPECT_GE(result[1].PingMs, 45 + 1);
  EXPECT_EQ(result[2], moved);
}

TEST_F(ServerProbeTest, AnEmptyListIsNoRound) {
  setServers({}, 0);
  EXPECT_TRUE(m->performPingsProbe().empty());
  EXPECT_EQ(pingProbeRunning.load(), 0);
}

TEST_F(ServerProbeTest, ThePageHearsOfTheProbedList) {
  recordPageScripts();
  testing::AcceptingListener answering;
  setServers({probedRow("Velcor A", answering.port(), 0)}, 1);

  m->updatePingsAsync();
  const std::vector<std::string> scripts = pageScripts();
  ASSERT_EQ(scripts.size(), 1u);
  const std::string prefix = "window.onServersTelemetryUpdated && window.onServersTelemetryUpdated(";
  ASSERT_EQ(scripts[0].substr(0, prefix.size()), prefix);
  ASSERT_EQ(scripts[0].back(), ')');
  const Json rows = Json::parse(scripts[0].substr(prefix.size(), scripts[0].size() - prefix.size() - 1));
  ASSERT_EQ(rows.size(), 1u);
  std::lock_guard managerLock(m->mu);
  EXPECT_EQ(rows[0]["name"], "Velcor A");
  EXPECT_EQ(rows[0]["available"], true);
  EXPECT_EQ(rows[0]["pingMs"], m->servers[0].PingMs);
  EXPECT_EQ(rows[0]["load"], m->servers[0].Load);
}

TEST_F(ServerProbeTest, RefreshReturnsTheCurrentListAndProbesInTheBackground) {
  recordPageScripts();
  testing::AcceptingListener answering;
  const std::vector<ServerProfile> before = {probedRow("Velcor A", answering.port(), 0)};
  setServers(before, 1);

  EXPECT_EQ(m->RefreshPings(), before);
  ASSERT_TRUE(CancelToken::background().waitUntil(
      [&] { return !pageScripts().empty(); }, 10s));
  std::lock_guard lock(m->mu);
  EXPECT_TRUE(m->servers[0].Available);
}

}  // namespace
}  // namespace tavrix
