#pragma once
// The routing matrix window: a second browser window with a thread, a message loop and a browser
// profile ("webview_routing_data") of its own. The main page asks for it with
// "api_openRoutingWindow": the first request creates the window and its thread, later requests show
// the existing window and push fresh data into its page. The window is only hidden, never
// destroyed, until the application exits; a window that failed to be created is tried again on the
// next request.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/webview.h"
#include "platform/window.h"

namespace tavrix {

class BackendAPI;

// --- process globals (besides routingWindowHandle, routingWebView and routingWindowHandleCopy of
// webview_host.h); guarded by routingWindowMu ---

// The routing view, published only once its page load was requested.
extern std::shared_ptr<platform::WebView> routingWebViewReady;
// A routing window is being created.
extern bool routingWindowOpening;

inline constexpr std::string_view kRoutingWindowTitle = "Tavrix — Матрица маршрутизации";
inline constexpr std::string_view kRoutingProfileFolder = "webview_routing_data";
inline constexpr int kRoutingWindowWidth = 1280;
inline constexpr int kRoutingWindowHeight = 820;

// Waits of the routing window; tests change them.
struct RoutingWindowTimings {
  // The window shows itself this long after its page load was requested, unless the page asked
  // to be shown first.
  std::chrono::milliseconds firstShow{1000};
};
void SetRoutingWindowTimings(const RoutingWindowTimings& timings);
RoutingWindowTimings routingWindowTimings();

// The script that pushes fresh data into an open routing page: hydrateRoutingData(groups,
// strategy) when the page has it, else hydrateRoutingRules(rules), else loadRoutingRules().
// `groups` and `rules` are JSON texts, `strategyJson` the strategy as a JSON string.
std::string routingRefreshScript(std::string_view groups, std::string_view strategyJson, std::string_view rules);
// The init script that sets the page's starting data before its own scripts run:
// __INITIAL_ROUTING_DATA__, __INITIAL_GROUPS_DATA__ and __DOMAIN_STRATEGY__.
std::string routingInitScript(std::string_view rules, std::string_view groups, std::string_view strategyJson);

// Counts the running routing window threads (at most one).
class RoutingThreadCount {
 public:
  void add();
  void done();
  // Waits until no routing window thread runs; false when `bound` passed first.
  bool waitIdle(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};
extern RoutingThreadCount routingWindowDone;

// On the way out of the application (appExiting is set): asks the routing window thread to end
// its loop and waits for it at most `bound`. True when no routing window thread runs any more.
bool CloseRoutingWindowOnExit(std::chrono::milliseconds bound);

}  // namespace tavrix
