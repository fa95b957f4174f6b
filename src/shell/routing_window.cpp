// The routing matrix window: its request from the main page, its thread with the creation steps
// and the page's bindings, the first show, and its end at application exit.
#include "shell/routing_window.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/task.h"
#include "common/text.h"
#include "model/app_dirs.h"
#include "shell/backend_api.h"
#include "shell/process_state.h"
#include "shell/tray_broker.h"
#include "shell/webview_host.h"
#include "web/web_assets.h"

namespace tavrix {

namespace fs = std::filesystem;
using platform::Hwnd;

std::shared_ptr<platform::WebView> routingWebViewReady;
bool routingWindowOpening = false;
RoutingThreadCount routingWindowDone;

namespace {

constexpr int kRoutingWindowIconResource = 1;
// The first-show timer of the routing window (one per window).
constexpr std::uintptr_t kFirstShowTimerId = 0x7A21;

// The thread of the routing window and which creation it belongs to; guarded by routingWindowMu.
// A thread only clears the state of its own generation, never that of a newer window.
platform::ThreadId routingWindowThread = 0;
std::uint64_t routingWindowGeneration = 0;

std::mutex timingsMu;
RoutingWindowTimings& timingsLocked() {
  static RoutingWindowTimings timings;
  return timings;
}

// A JSON string literal holding `text`, for the page scripts.
std::string jsonStringLiteral(std::string_view text) { return toPageJson(Json(std::string(text))); }

std::string blankAs(std::string text, std::string_view replacement) {
  return trim(text).empty() ? std::string(replacement) : text;
}

// The rule list the page starts with: the stored one, or the built-in default list when nothing
// (or "null") is stored.
std::string rulesForPage(BackendAPI& api) {
  const std::string rules = api.ExportRoutingRules();
  const std::string trimmed = trim(rules);
  return trimmed.empty() || trimmed == "null" ? api.GetRoutingPreset() : rules;
}

// The page's own functions take no arguments; a call with some is refused like any bound call.
void requireNoArguments(const Json& args) {
  if (auto checked = platform::expectArgCount(args, 0); !checked) throw std::invalid_argument(checked.error().message);
}

// Resets every routing window global; under routingWindowMu.
void clearRoutingStateLocked() {
  routingWindowOpening = false;
  routingWindowHandle = 0;
  routingWebViewReady = nullptr;
  routingWebView = nullptr;
  routingWindowHandleCopy.store(0);
  routingWindowThread = 0;
}

// Shows the window the first time, whichever of the page's request and the timer comes first.
class FirstShow {
 public:
  explicit FirstShow(Hwnd hwnd) : hwnd_(hwnd) {}
  void run() {
    if (done_.exchange(true)) return;
    if (!platform::isWindow(hwnd_)) return;
    SafeShowWindow(hwnd_);
    ForceWindowToForeground(hwnd_);
  }

 private:
  const Hwnd hwnd_;
  std::atomic<bool> done_{false};
};

void armFirstShowTimer(Hwnd hwnd, const std::shared_ptr<FirstShow>& firstShow) {
  const auto delay = routingWindowTimings().firstShow;
  platform::setTimer(hwnd, kFirstShowTimerId, static_cast<std::uint32_t>(delay.count()),
                     [firstShow](Hwnd window, std::uintptr_t id) {
                       platform::killTimer(window, id);
                       firstShow->run();
                     });
}

// The shared routing editor functions and the two of the routing page itself.
void bindRoutingPage(platform::WebView& view, const std::shared_ptr<BackendAPI>& api, Hwnd hwnd,
                     const std::shared_ptr<FirstShow>& firstShow) {
  bindPageFunctions(view, api, routingEditorFunctions());
  view.bind("api_closeRoutingWindow", [hwnd](const Json& args) -> Json {
    requireNoArguments(args);
    SafeHideWindow(hwnd);
    return nullptr;
  });
  view.bind("api_showRoutingWindow", [firstShow](const Json& args) -> Json {
    requireNoArguments(args);
    firstShow->run();
    return Json{{"status", "ok"}};
  });
}

std::shared_ptr<platform::WebView> createRoutingView() {
  return createClientWebView(GetSafeAppDir() / kRoutingProfileFolder,
                             {kRoutingWindowTitle, kRoutingWindowWidth, kRoutingWindowHeight, kRoutingWindowIconResource});
}

// Clears the routing window state when the thread ends, however it ends, and counts it done.
class RoutingThreadEnd {
 public:
  explicit RoutingThreadEnd(std::uint64_t generation) : generation_(generation) {}
  ~RoutingThreadEnd() {
    if (view_) view_->destroy();
    {
      std::lock_guard lock(routingWindowMu);
      if (routingWindowGeneration == generation_) clearRoutingStateLocked();
    }
    routingWindowDone.done();
  }
  void keep(std::shared_ptr<platform::WebView> view) { view_ = std::move(view); }

 private:
  const std::uint64_t generation_;
  std::shared_ptr<platform::WebView> view_;
};

// The thread's message queue exists from here on (a quit posted at exit cannot get lost), and the
// exit knows where to post it.
void registerRoutingThread(std::uint64_t generation) {
  platform::Msg ignored;
  platform::peekMessage(ignored, false);
  std::lock_guard lock(routingWindowMu);
  if (routingWindowGeneration == generation) routingWindowThread = platform::currentThreadId();
}

// The routing window's thread (one creation, `generation`): creates the window with its page, runs
// its message loop until the application exits (or the loop fails) and clears the routing window
// state on the way out. `groups` is the routing groups text, `strategyJson` the domain strategy as a
// JSON string.
void runRoutingWindow(const std::shared_ptr<BackendAPI>& api, const std::string& groups,
                      const std::string& strategyJson, std::uint64_t generation) {
  RoutingThreadEnd end(generation);
  registerRoutingThread(generation);
  const std::string rules = rulesForPage(*api);
  auto view = createRoutingView();
  if (!view) {
    logLine("Routing window: the browser window could not be created; the next request tries again.");
    return;
  }
  end.keep(view);
  const Hwnd hwnd = view->window();
  HardenWebViewWindow(hwnd, true);
  SetRoutingWebView(view);
  view->addInitScript(shortcutGuardScript());
  applyDarkTitlebar(hwnd);
  CenterWindow(hwnd, kRoutingWindowWidth, kRoutingWindowHeight);
  auto firstShow = std::make_shared<FirstShow>(hwnd);
  bindRoutingPage(*view, api, hwnd, firstShow);
  view->addInitScript(routingInitScript(rules, groups, strategyJson));
  view->setHtml(web::asset("routing.html"));
  {
    std::lock_guard lock(routingWindowMu);
    routingWebViewReady = view;
    routingWindowHandle = hwnd;
    routingWindowOpening = false;
  }
  armFirstShowTimer(hwnd, firstShow);
  logf("Routing window: created (HWND=0x%llx)", static_cast<unsigned long long>(hwnd));
  // An exit that began while the window was being created found no loop to end.
  if (appExiting.load()) return;
  RunSafeRoutingLoop(hwnd);
  logLine("Routing window: message loop ended.");
}

// Shows the open window and pushes fresh data into its page.
void refreshOpenRoutingWindow(BackendAPI& api, Hwnd hwnd, const std::shared_ptr<platform::WebView>& view,
                              const std::string& groups, const std::string& strategyJson) {
  SafeShowWindow(hwnd);
  const std::string rules = api.ExportRoutingRules();
  evaluateOnViewThread(view, routingRefreshScript(groups, strategyJson, rules));
}

}  // namespace

void SetRoutingWindowTimings(const RoutingWindowTimings& timings) {
  std::lock_guard lock(timingsMu);
  timingsLocked() = timings;
}

RoutingWindowTimings routingWindowTimings() {
  std::lock_guard lock(timingsMu);
  return timingsLocked();
}

std::string routingRefreshScript(std::string_view groups, std::string_view strategyJson, std::string_view rules) {
  return "if (typeof window.hydrateRoutingData === \"function\") { window.hydrateRoutingData(JSON.parse(" +
         jsonStringLiteral(groups) + "), JSON.parse(" + jsonStringLiteral(strategyJson) +
         ")); } else if (typeof window.hydrateRoutingRules === \"function\") { window.hydrateRoutingRules(JSON.parse(" +
         jsonStringLiteral(rules) + ")); } else if (window.loadRoutingRules) { window.loadRoutingRules(); }";
}

std::string routingInitScript(std::string_view rules, std::string_view groups, std::string_view strategyJson) {
  return "window.__INITIAL_ROUTING_DATA__ = JSON.parse(" + jsonStringLiteral(rules) +
         "); window.__INITIAL_GROUPS_DATA__ = JSON.parse(" + jsonStringLiteral(groups) +
         "); window.__DOMAIN_STRATEGY__ = JSON.parse(" + jsonStringLiteral(strategyJson) + ");";
}

Json BackendAPI::OpenRoutingWindow() {
  const Json ok{{"status", "ok"}, {"success", true}};
  if (appExiting.load()) return ok;  // no new window on the way out
  const std::string groups = blankAs(GetRoutingGroups(), "[]");
  const std::string strategyJson = jsonStringLiteral(GetDomainStrategy());
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(routingWindowMu);
    const Hwnd hwnd = routingWindowHandle;
    const auto view = routingWebViewReady;
    if (hwnd != 0 && view && platform::isWindow(hwnd)) {
      lock.unlock();
      refreshOpenRoutingWindow(*this, hwnd, view, groups, strategyJson);
      return ok;
    }
    // The window being created appears by itself.
    if (routingWindowOpening) return ok;
    clearRoutingStateLocked();
    routingWindowOpening = true;
    generation = ++routingWindowGeneration;
  }
  routingWindowDone.add();
  goTask("runRoutingWindow", [api = shared_from_this(), groups, strategyJson, generation] {
    runRoutingWindow(api, groups, strategyJson, generation);
  });
  return ok;
}

void RoutingThreadCount::add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void RoutingThreadCount::done() {
  std::lock_guard lock(mu_);
  if (--running_ <= 0) {
    running_ = 0;
    idle_.notify_all();
  }
}

bool RoutingThreadCount::waitIdle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

bool CloseRoutingWindowOnExit(std::chrono::milliseconds bound) {
  platform::ThreadId thread = 0;
  {
    std::lock_guard lock(routingWindowMu);
    thread = routingWindowThread;
  }
  if (thread != 0) platform::postThreadMessage(thread, platform::kWmQuit, 0, 0);
  const bool ended = routingWindowDone.waitIdle(bound);
  if (!ended) logf("Routing window: its thread did not end within %lld ms.", static_cast<long long>(bound.count()));
  return ended;
}

}  // namespace tavrix
