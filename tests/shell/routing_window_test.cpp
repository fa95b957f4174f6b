// The routing matrix window on the simulated host, with the real manager and the simulated web
// view (its loopback bridge, no browser): one window however quickly it is asked for, a request
// while it is being created, the refresh of an open window, its first show, hiding, a creation
// that failed and is tried again, and its end at exit. What the page would receive (the init
// script, the bound functions, the evaluated scripts) is read from the bridge over loopback.
#include "shell/routing_window.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/text.h"
#include "model/app_dirs.h"
#include "platform/sim/sim_webview_host.h"
#include "platform/sim/sim_window_host.h"
#include "shell/backend_api.h"
#include "shell/new_manager.h"
#include "shell/process_state.h"
#include "shell/webview_host.h"
#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Hwnd;

constexpr auto kRoutingExitBound = 1500ms;  // the boot's wait for the routing window thread

bool routingEventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  return CancelToken::background().waitUntil(pred, timeout, 5ms);
}

std::vector<sim::WindowSnapshot> routingWindows() {
  std::vector<sim::WindowSnapshot> found;
  for (auto& w : sim::windows()) {
    if (w.title == kRoutingWindowTitle) found.push_back(std::move(w));
  }
  return found;
}

// The routing window once its page load was requested (0 before).
Hwnd publishedRoutingWindow() {
  std::lock_guard lock(routingWindowMu);
  return routingWebViewReady ? routingWindowHandle : 0;
}

bool routingOpening() {
  std::lock_guard lock(routingWindowMu);
  return routingWindowOpening;
}

// One HTTP/1.1 exchange with the bridge on 127.0.0.1; the answer's body ("" without an answer).
std::string bridgeExchange(const std::string& url, const std::string& method, const std::string& subPath,
                           const std::string& body = {}) {
  const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  const int port = std::stoi(rest.substr(0, rest.find('/')));
  const std::string path = rest.substr(rest.find('/')) + subPath;
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t bodyAt = answer.find("\r\n\r\n");
  return bodyAt == std::string::npos ? std::string() : answer.substr(bodyAt + 4);
}

class RoutingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appExiting.store(false);
    RoutingWindowTimings timings;
    timings.firstShow = 10min;  // the tests show the window themselves unless they test the timer
    SetRoutingWindowTimings(timings);
    WebViewHostTimings hostTimings;
    hostTimings.topmostHold = 5ms;
    SetWebViewHostTimings(hostTimings);
  }
  void TearDown() override {
    sim::holdWebViewCreations(false);
    sim::failWebViewCreations(0);
    appExiting.store(true);
    EXPECT_TRUE(CloseRoutingWindowOnExit(30s));
    appExiting.store(false);
    SetRoutingWindowTimings({});
    SetWebViewHostTimings({});
    EXPECT_TRUE(api->waitForBackgroundTasks(30s));
    m->shutdownForTests();
  }

  Json open() { return api->OpenRoutingWindow(); }

  Hwnd openAndWait() {
    EXPECT_EQ(open(), (Json{{"status", "ok"}, {"success", true}}));
    EXPECT_TRUE(routingEventually([] { return publishedRoutingWindow() != 0; }));
    return publishedRoutingWindow();
  }

  // The address of the last view created (the routing page's when the test created only it).
  std::string routingPageUrl() const {
    std::ifstream in(urlFile_);
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    return last;
  }

  std::vector<std::string> evaluatedScripts() const {
    const Json reply = Json::parse(bridgeExchange(routingPageUrl(), "GET", "events?after=0"), nullptr, false);
    std::vector<std::string> scripts;
    if (!reply.is_object() || !reply.contains("events")) return scripts;
    for (const auto& event : reply["events"]) {
      if (event.contains("script")) scripts.push_back(event["script"].get<std::string>());
    }
    return scripts;
  }

  Json callPage(const std::string& name) const {
    return Json::parse(bridgeExchange(routingPageUrl(), "POST", "call/" + name, "[]"), nullptr, false);
  }

  std::string strategyJson() const { return "\"" + api->GetDomainStrategy() + "\""; }

  ScopedSimHost host;
  TempDir temp;
  fs::path urlFile_ = temp.path() / "views.txt";
  ScopedEnv env{{"TAVRIX_WEBVIEW_BROWSER", "none"}, {"TAVRIX_WEBVIEW_URL_FILE", urlFile_.string()}};
  std::shared_ptr<XrayManager> m = NewXrayManager();
  std::shared_ptr<BackendAPI> api = BackendAPI::create(m);
};

TEST_F(RoutingWindowTest, TwoRequestsInQuickSuccessionCreateOneWindow) {
  const int before = sim::webViewCreationCalls();
  EXPECT_EQ(open(), (Json{{"status", "ok"}, {"success", true}}));
  EXPECT_EQ(open(), (Json{{"status", "ok"}, {"success", true}}));
  ASSERT_TRUE(routingEventually([] { return publishedRoutingWindow() != 0; }));
  EXPECT_FALSE(routingOpening());

  const auto windows = routingWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(sim::webViewCreationCalls(), before + 1);
  EXPECT_EQ(windows[0].hwnd, routingWindowHandleCopy.load());
  EXPECT_EQ(sim::countWindowEvents(windows[0].hwnd, "SetWindowPos 0 320 130 1280 820 0x4"), 1)
      << "centred for 1280 x 820 on the 1920 x 1080 screen";
  EXPECT_TRUE(fs::is_directory(GetSafeAppDir() / "webview_routing_data"));
}

TEST_F(RoutingWindowTest, RequestWhileTheWindowIsBeingCreatedReturnsAtOnceAndCreatesNone) {
  const int before = sim::webViewCreationCalls();
  sim::holdWebViewCreations(true);
  open();
  ASSERT_TRUE(routingEventually([&] { return sim::webViewCreationCalls() == before + 1; }));
  EXPECT_TRUE(routingOpening());

  EXPECT_EQ(open(), (Json{{"status", "ok"}, {"success", true}})) << "answered while the creation is held";
  EXPECT_EQ(sim::webViewCreationCalls(), before + 1);
  EXPECT_TRUE(routingWindows().empty());

  sim::holdWebViewCreations(false);
  ASSERT_TRUE(routingEventually([] { return publishedRoutingWindow() != 0; }));
  EXPECT_EQ(routingWindows().size(), 1u);
  EXPECT_EQ(sim::webViewCreationCalls(), before + 1);
}

TEST_F(RoutingWindowTest, PageStartsWithTheInjectedDataAndTheTenFunctions) {
  openAndWait();
  const std::string document = bridgeExchange(routingPageUrl(), "GET", "");
  const std::string groups = api->GetRoutingGroups();
  const std::string rules = api->ExportRoutingRules();
  EXPECT_NE(document.find(routingInitScript(rules, groups, strategyJson())), std::string::npos);
  EXPECT_NE(document.find("Tavrix — Матрица маршрутизации"), std::string::npos) << "the routing page is served";
  for (const char* name : {"api_getRoutingPreset", "api_exportRoutingRules", "api_importRoutingRules",
                           "api_saveRoutesFile", "api_getRoutingGroups", "api_saveRoutingGroups",
                           "api_getDomainStrategy", "api_setDomainStrategy", "api_closeRoutingWindow",
                           "api_showRoutingWindow"}) {
    EXPECT_NE(document.find(std::string("\"") + name + "\""), std::string::npos) << name << " is bound";
  }
  EXPECT_EQ(document.find("\"api_openRoutingWindow\""), std::string::npos) << "a main-page function";
}

TEST_F(RoutingWindowTest, RequestWhileOpenShowsTheWindowAndRefreshesItsData) {
  const Hwnd hwnd = openAndWait();
  EXPECT_FALSE(platform::isWindowVisible(hwnd)) << "not shown before the page or the timer asks";

  ASSERT_EQ(api->SetDomainStrategy("AsIs"), (Json{{"status", "ok"}, {"success", true}}));
  EXPECT_EQ(open(), (Json{{"status", "ok"}, {"success", true}}));
  EXPECT_TRUE(platform::isWindowVisible(hwnd));
  EXPECT_EQ(routingWindows().size(), 1u);

  const std::string expected =
      routingRefreshScript(api->GetRoutingGroups(), "\"AsIs\"", api->ExportRoutingRules());
  ASSERT_TRUE(routingEventually([&] {
    const auto scripts = evaluatedScripts();
    return std::ranges::count(scripts, expected) == 1;
  })) << "evaluated: " << ::testing::PrintToString(evaluatedScripts());
  EXPECT_NE(expected.find("window.hydrateRoutingData(JSON.parse("), std::string::npos);
  EXPECT_NE(expected.find("JSON.parse(\"\\\"AsIs\\\"\")"), std::string::npos);
}

struct FirstShowCase {
  const char* name;
  bool byPage;  // the page asks ("api_showRoutingWindow"); otherwise the timer shows it
};

class RoutingFirstShowTest : public RoutingWindowTest, public ::testing::WithParamInterface<FirstShowCase> {};

TEST_P(RoutingFirstShowTest, ShowsTheWindowOnceWhicheverComesFirst) {
  if (!GetParam().byPage) SetRoutingWindowTimings({.firstShow = 20ms});
  const Hwnd hwnd = openAndWait();
  if (GetParam().byPage) {
    EXPECT_EQ(callPage("api_showRoutingWindow"), (Json{{"ok", true}, {"result", {{"status", "ok"}}}}));
  }
  ASSERT_TRUE(routingEventually([&] { return platform::isWindowVisible(hwnd); }));
  // The other trigger afterwards does nothing.
  EXPECT_EQ(callPage("api_showRoutingWindow"), (Json{{"ok", true}, {"result", {{"status", "ok"}}}}));
  EXPECT_EQ(sim::countWindowEvents(hwnd, "BringWindowToTop"), 2) << "one show: SafeShowWindow and the foreground";
}

INSTANTIATE_TEST_SUITE_P(Triggers, RoutingFirstShowTest,
                         ::testing::Values(FirstShowCase{"ByThePage", true}, FirstShowCase{"ByTheTimer", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RoutingWindowTest, CloseFromThePageOnlyHidesTheWindow) {
  const Hwnd hwnd = openAndWait();
  callPage("api_showRoutingWindow");
  ASSERT_TRUE(platform::isWindowVisible(hwnd));
  EXPECT_EQ(callPage("api_closeRoutingWindow"), (Json{{"ok", true}, {"result", nullptr}}));
  EXPECT_FALSE(platform::isWindowVisible(hwnd));
  EXPECT_TRUE(platform::isWindow(hwnd));
  EXPECT_EQ(publishedRoutingWindow(), hwnd);
}

TEST_F(RoutingWindowTest, FailedCreationIsTriedAgainOnTheNextRequest) {
  const int before = sim::webViewCreationCalls();
  sim::failWebViewCreations(1);
  open();
  ASSERT_TRUE(routingWindowDone.waitIdle(10s)) << "the failed thread ended";
  EXPECT_FALSE(routingOpening());
  EXPECT_EQ(publishedRoutingWindow(), 0u);
  EXPECT_EQ(routingWindowHandleCopy.load(), 0u);
  EXPECT_TRUE(routingWindows().empty());

  openAndWait();
  EXPECT_EQ(sim::webViewCreationCalls(), before + 2);
  EXPECT_EQ(routingWindows().size(), 1u);
}

TEST_F(RoutingWindowTest, ExitEndsTheWindowThreadWithinItsBound) {
  const Hwnd hwnd = openAndWait();
  appExiting.store(true);
  EXPECT_TRUE(CloseRoutingWindowOnExit(kRoutingExitBound));
  EXPECT_FALSE(platform::isWindow(hwnd));
  EXPECT_TRUE(routingWindows().empty());
  EXPECT_EQ(publishedRoutingWindow(), 0u);
  EXPECT_EQ(routingWindowHandleCopy.load(), 0u);
  EXPECT_EQ(open(), (Json{{"status", "ok"}, {"success", true}}));
  EXPECT_TRUE(routingWindowDone.waitIdle(0ms)) << "no new window on the way out";
}

}  // namespace
}  // namespace tavrix::testing
