// The live-IP refresh as a whole, against the service emulator's IP-echo sources over HTTPS on
// loopback: the 8-second cache, the placeholders, answers that are refused, the deadline, results
// dropped after a server switch, single flight, the tunnel's proxy, and where the refresh is
// started (the manager's start, a stop, the page's functions).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "health/live_ip.h"
#include "manager/main_page.h"
#include "manager/xray_manager.h"
#include "shell/backend_api.h"
#include "shell/new_manager.h"
#include "support/loopback_http.h"
#include "support/server_list_fixture.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::string_view kLiveIpCallback = "window.onLiveIPUpdated && window.onLiveIPUpdated(";
constexpr std::string_view kEchoAPath = "/";
constexpr std::string_view kEchoBPath = "/json";
constexpr std::string_view kTracePath = "/cdn-cgi/trace";

// What the emulator's sources report by default (tools/service_emulator/emulator.py).
const Json kEchoADefault = {{"ip", "203.0.113.77"},           {"country", "Германия"},
                            {"city", "Франкфурт-на-Майне"},   {"location", "Франкфурт-на-Майне, Германия"},
                            {"isp", "Hetzner Online GmbH"},   {"isVpn", false}};
const Json kDirectPlaceholder = {{"ip", "—"},      {"country", "—"},        {"city", ""},
                                 {"location", "Прямое подключение"}, {"isVpn", false}, {"refreshing", true}};

bool liveIpEventually(const std::function<bool()>& condition) {
  return CancelToken::background().waitUntil(condition, 15s, 5ms);
}

// The page callbacks a test saw, and the manager's cache, as the page and the manager hold them.
class LiveIpPageRecorder {
 public:
  LiveIpPageRecorder() {
    setMainPageScriptRunner([this](std::string_view script) {
      std::lock_guard lock(mu_);
      scripts_.emplace_back(script);
    });
  }
  ~LiveIpPageRecorder() { setMainPageScriptRunner({}); }
  LiveIpPageRecorder(const LiveIpPageRecorder&) = delete;
  LiveIpPageRecorder& operator=(const LiveIpPageRecorder&) = delete;

  // The records handed to window.onLiveIPUpdated, oldest first.
  std::vector<Json> records() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const std::string& script : scripts_) {
      if (script.rfind(kLiveIpCallback, 0) != 0 || script.back() != ')') continue;
      out.push_back(Json::parse(script.substr(kLiveIpCallback.size(), script.size() - kLiveIpCallback.size() - 1)));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> scripts_;
};

std::size_t emulatorRequestsTo(const testing::ServiceEmulator& emulator, std::string_view path) {
  std::size_t count = 0;
  for (const auto& request : emulator.requests()) count += request["path"] == path ? 1 : 0;
  return count;
}

// Every source slowed down by the same delay before it answers.
Json slowSources(int delayMs, Json scenarios = Json::object()) {
  for (std::string_view path : {kEchoAPath, kEchoBPath, kTracePath}) {
    scenarios["paths"][std::string(path)] = {{"delay_headers_ms", delayMs}};
  }
  return scenarios;
}

class LiveIpRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No core runs here: "connected" asks the sources directly (one test gives it a proxy).
    m->liveIpOptions.tunnelProxy = "";
    m->healthClock = [this] { return kEpoch + std::chrono::milliseconds(clockMs.load()); };
    std::lock_guard lock(m->mu);
    m->servers = {amsterdam(), falkenstein()};
    m->rawConfigs.assign(2, "{}");
    m->settings.SelectedServer = 0;
  }
  void TearDown() override { m->shutdownForTests(); }

  static ServerProfile amsterdam() {
    ServerProfile s = testing::serverRow("Amsterdam", "198.51.100.20", 443);
    s.Country = "Нидерланды";
    s.City = "Амстердам";
    return s;
  }
  static ServerProfile falkenstein() {
    ServerProfile s = testing::serverRow("Falkenstein", "198.51.100.30", 443);
    s.Country = "Германия";
    s.City = "Фалькенштайн";
    return s;
  }
  static Json protectedAt(const char* city, const char* country) {
    return Json{{"ip", "Защищено"},
                {"country", country},
                {"city", city},
                {"location", std::string(city) + ", " + country},
                {"isVpn", true}};
  }

  void connectTo(int serverIndex) {
    std::lock_guard lock(m->mu);
    m->isRunning = true;
    m->settings.SelectedServer = serverIndex;
  }
  void selectServer(int serverIndex) {
    std::lock_guard lock(m->mu);
    m->settings.SelectedServer = serverIndex;
  }
  Json cached() {
    std::shared_lock lock(m->ipMu);
    return m->cachedLiveIP;
  }
  WallTime cachedAt() {
    std::shared_lock lock(m->ipMu);
    return m->lastIPCheck;
  }
  std::size_t echoARequests() const { return emulatorRequestsTo(emulator, kEchoAPath); }

  const system_clock::time_point kEpoch = system_clock::time_point{} + 1'700'000'000s;
  std::atomic<long long> clockMs{0};
  testing::ScopedSimHost host;
  testing::ServiceEmulator emulator;
  LiveIpPageRecorder page;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(LiveIpRefreshTest, ARealAnswerIsServedFromTheCacheForEightSeconds) {
  // IP-echo B is down, so the answer is IP-echo A's.
  emulator.setScenarios({{"paths", {{"/json", {{"status", 503}}}}}});
  EXPECT_EQ(m->CheckLiveIP(), kDirectPlaceholder);
  ASSERT_TRUE(liveIpEventually([&] { return page.records().size() == 1; }));
  EXPECT_EQ(page.records()[0], kEchoADefault);
  EXPECT_EQ(cached(), kEchoADefault);
  EXPECT_EQ(cachedAt(), kEpoch);
  EXPECT_EQ(echoARequests(), 1u);

  clockMs = 7999;
  EXPECT_EQ(m->CheckLiveIP(), kEchoADefault) << "a second call within 8 s";
  EXPECT_EQ(m->isCheckingIP.load(), 0) << "and no refresh started";

  clockMs = 8000;
  EXPECT_EQ(m->CheckLiveIP(), kDirectPlaceholder) << "8 s later the cache is stale";
  ASSERT_TRUE(liveIpEventually([&] { return page.records().size() == 2; }));
  EXPECT_EQ(echoARequests(), 2u);
  EXPECT_EQ(cachedAt(), kEpoch + 8s);
}

TEST_F(LiveIpRefreshTest, AForcedRefreshIgnoresAFreshCache) {
  // IP-echo B is down, so every round waits for IP-echo A: the first answer would otherwise cancel
  // the other source, perhaps before its request arrived, and the count below would be a race.
  emulator.setScenarios({{"paths", {{"/json", {{"status", 503}}}}}});
  m->refreshLiveIPAsync();
  ASSERT_EQ(echoARequests(), 1u);
  ASSERT_EQ(m->CheckLiveIP()["ip"], "203.0.113.77");
  EXPECT_EQ(m->ForceRefreshLiveIP(), kDirectPlaceholder);
  EXPECT_TRUE(liveIpEventually([&] { return page.records().size() == 2; }));
  EXPECT_EQ(echoARequests(), 2u);
}

TEST_F(LiveIpRefreshTest, ACachedAnswerTakenDirectlyIsStaleOnceConnected) {
  m->refreshLiveIPAsync();
  ASSERT_EQ(cached()["isVpn"], false);
  connectTo(0);
  const Json placeholder = m->CheckLiveIP();
  EXPECT_EQ(placeholder["ip"], "Определяется...");
  EXPECT_EQ(placeholder["location"], "Амстердам, Нидерланды");
  EXPECT_EQ(placeholder["refreshing"], true);
  ASSERT_TRUE(liveIpEventually([&] { return page.records().size() == 2; }));
  EXPECT_EQ(cached()["isVpn"], true);
}

TEST_F(LiveIpRefreshTest, TheServersOwnAddressIsIgnoredWhileConnected) {
  connectTo(0);
  emulator.setScenarios({{"ip_echo_a", {{"ip", "198.51.100.20"}}}});
  m->refreshLiveIPAsync();
  EXPECT_EQ(cached()["ip"], "203.0.113.77") << "IP-echo B's answer is taken instead";
  EXPECT_EQ(cached()["isp"], "AS24940 Hetzner Online GmbH");

  // Every source reports the server's address: nothing is usable.
  emulator.setScenarios({{"ip_echo", {{"ip", "198.51.100.20"}}}});
  EXPECT_EQ(m->ForceRefreshLiveIP()["refreshing"], true);
  ASSERT_TRUE(liveIpEventually([&] { return page.records().size() == 2; }));
  EXPECT_EQ(page.records()[1], protectedAt("Амстердам", "Нидерланды"));
  EXPECT_EQ(cached(), protectedAt("Амстердам", "Нидерланды"));
  EXPECT_EQ(cachedAt(), WallTime{}) << "a placeholder is never fresh";
}

TEST_F(LiveIpRefreshTest, RussianAnswersFromEverySourceMeanTheTunnelDoesNotCarryTheCheck) {
  emulator.setScenarios({{"ip_echo", {{"ip", "95.24.0.1"}, {"country_code", "RU"}, {"city", "Москва"}}}});
  connectTo(1);
  m->refreshLiveIPAsync();
  EXPECT_EQ(cached(), protectedAt("Фалькенштайн", "Германия"));
  EXPECT_EQ(emulatorRequestsTo(emulator, kTracePath), 1u) << "the trace page was asked too";

  // Directly, a Russian address is the answer.
  {
    std::lock_guard lock(m->mu);
    m->isRunning = false;
  }
  m->refreshLiveIPAsync();
  EXPECT_EQ(cached()["ip"], "95.24.0.1");
  EXPECT_EQ(cached()["location"], "Москва, Россия");
}

TEST_F(LiveIpRefreshTest, TheTraceAnswersWhenBothEchoServicesFail) {
  emulator.setScenarios({{"paths", {{"/", {{"status", 500}}}, {"/json", {{"status", 503}}}}}});
  connectTo(0);
  m->refreshLiveIPAsync();
  EXPECT_EQ(cached(), (Json{{"ip", "203.0.113.77"},
                            {"country", "Германия"},
                            {"city", "Амстердам"},
                            {"location", "Амстердам, Германия"},
                            {"isVpn", true}}));
  EXPECT_EQ(cachedAt(), kEpoch);
}

TEST_F(LiveIpRefreshTest, AtTheDeadlineTheTraceAnswerIsTakenIfItCame) {
  m->liveIpOptions.requestLimit = 5000ms;
  m->liveIpOptions.refreshLimit = 400ms;
  m->liveIpOptions.traceDelay = 10ms;
  Json scenarios = slowSources(4000);
  scenarios["paths"].erase(std::string(kTracePath));
  emulator.setScenarios(scenarios);
  m->refreshLiveIPAsync();
  EXPECT_EQ(cached(), (Json{{"ip", "203.0.113.77"},
                            {"country", "Россия"},
                            {"city", ""},
                            {"location", "Россия"},
                            {"isVpn", false}}));

  emulator.setScenarios(slowSources(4000));
  m->ForceRefreshLiveIP();
  ASSERT_TRUE(liveIpEventually([&] { return page.records().size() == 2; }));
  EXPECT_EQ(cached(), (Json{{"ip", "Определяется..."},
                            {"country", "Россия"},
                            {"city", ""},
                            {"location", "Прямое подключение"},
                            {"isVpn", false}}));
}

TEST_F(LiveIpRefreshTest, AnAnswerMeasuredBeforeAServerSwitchIsDroppedAndTheCheckRunsAgain) {
  // Nothing usable while connected, so each round ends in the placeholder of its server.
  emulator.setScenarios(slowSources(300, {{"ip_echo", {{"country_code", "RU"}}}}));
  connectTo(0);
  std::thread refresh([&] { m->refreshLiveIPAsync(); });
  ASSERT_TRUE(liveIpEventually([&] { return m->isCheckingIP.load() == 1; }));
  selectServer(1);
  refresh.join();
  EXPECT_EQ(page.records(), std::vector<Json>{protectedAt("Фалькенштайн", "Германия")})
      << "the Amsterdam round never reached the page";
  EXPECT_EQ(cached(), protectedAt("Фалькенштайн", "Германия"));
  EXPECT_EQ(echoARequests(), 2u);
}

TEST_F(LiveIpRefreshTest, OnlyOneRefreshRunsAtATime) {
  emulator.setScenarios(slowSources(300));
  std::thread first([&] { m->refreshLiveIPAsync(); });
  ASSERT_TRUE(liveIpEventually([&] { return m->isCheckingIP.load() == 1; }));
  m->refreshLiveIPAsync();  // returns at once: the first one is under way
  first.join();
  EXPECT_EQ(echoARequests(), 1u);
  EXPECT_EQ(page.records().size(), 1u);
  EXPECT_EQ(m->isCheckingIP.load(), 0);
}

TEST_F(LiveIpRefreshTest, WhileConnectedTheSourcesAreAskedThroughTheTunnelsProxy) {
  emulator.setScenarios({{"paths", {{"/json", {{"status", 503}}}}}});  // the direct round waits for A
  testing::LoopbackHttpServer proxy([](const std::string&) { return testing::CannedResponse{403, "no"}; });
  m->liveIpOptions.tunnelProxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  m->refreshLiveIPAsync();
  EXPECT_TRUE(proxy.requestLines().empty()) << "directly while not connected";
  EXPECT_EQ(echoARequests(), 1u);

  connectTo(0);
  m->refreshLiveIPAsync();
  std::vector<std::string> lines = proxy.requestLines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"CONNECT ipinfo.echo.test:443 HTTP/1.1",
                                             "CONNECT ipwho.echo.test:443 HTTP/1.1",
                                             "CONNECT trace.echo.test:443 HTTP/1.1"}));
  EXPECT_EQ(echoARequests(), 1u);
  EXPECT_EQ(cached(), protectedAt("Амстердам", "Нидерланды"));
}

TEST_F(LiveIpRefreshTest, AStopMeasuresTheDirectAddressAgain) {
  emulator.setScenarios({{"paths", {{"/json", {{"status", 503}}}}}});
  connectTo(0);
  m->refreshLiveIPAsync();
  ASSERT_EQ(cached()["isVpn"], true);
  ASSERT_TRUE(m->Stop());
  ASSERT_TRUE(liveIpEventually([&] { return page.records().size() == 2; }));
  EXPECT_EQ(page.records()[1], kEchoADefault);
  EXPECT_EQ(cached(), kEchoADefault);
}

TEST_F(LiveIpRefreshTest, ThePagesFunctionsAnswerWithTheRecordAndTheClockCheck) {
  std::shared_ptr<BackendAPI> api = BackendAPI::create(m);
  auto call = [&](std::string_view name) {
    for (const PageFunction& function : mainPageFunctions()) {
      if (function.name == name) return function.call(*api, Json::array());
    }
    ADD_FAILURE() << name << " is not bound";
    return Json();
  };
  EXPECT_EQ(call("api_checkLiveIP"), kDirectPlaceholder);
  ASSERT_TRUE(liveIpEventually([&] { return !page.records().empty(); }));
  EXPECT_EQ(call("api_getPublicIP"), cached());
  EXPECT_EQ(call("api_checkLiveIP"), cached());
  EXPECT_EQ(call("api_forceRefreshLiveIP"), kDirectPlaceholder);
  ASSERT_TRUE(liveIpEventually([&] { return page.records().size() == 2; }));
  const Json clock = call("api_checkClockSkew");
  EXPECT_EQ(clock["ok"], false) << "the injected clock is far from the emulator's: " << clock.dump();
  EXPECT_EQ(clock["absSkew"], std::llabs(clock["skewSeconds"].get<long long>()));
  EXPECT_NE(clock["warning"], "");
}

// The manager's own start-up tasks include the first check; a manager without tasks asks nothing.
class LiveIpStartupTest : public ::testing::Test {
 protected:
  testing::ScopedSimHost host;
  testing::ServiceEmulator emulator;
  LiveIpPageRecorder page;
};

TEST_F(LiveIpStartupTest, TheProgramsManagerChecksAtStart) {
  emulator.setScenarios({{"paths", {{"/json", {{"status", 503}}}}}});  // the round waits for IP-echo A
  auto m = NewXrayManager(ManagerTasks::Start);
  EXPECT_TRUE(liveIpEventually([&] { return !page.records().empty(); }));
  EXPECT_EQ(emulatorRequestsTo(emulator, kEchoAPath), 1u);
  {
    std::shared_lock lock(m->ipMu);
    EXPECT_EQ(m->cachedLiveIP["ip"], "203.0.113.77");
  }
  m->shutdownForTests();
}

TEST_F(LiveIpStartupTest, AManagerWithoutTasksDoesNotCheckByItself) {
  auto m = NewXrayManager();
  EXPECT_FALSE(
      CancelToken::background().waitUntil([&] { return !emulator.requests().empty(); }, 300ms));
  {
    std::shared_lock lock(m->ipMu);
    EXPECT_EQ(m->cachedLiveIP["ip"], "Определяется...") << "the start-up placeholder stays";
  }
  m->shutdownForTests();
}

}  // namespace
}  // namespace tavrix
