#include "shell/webview_host.h"

#include <exception>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "manager/main_page.h"
#include "model/app_dirs.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "shell/process_state.h"
#include "web/web_assets.h"

namespace tavrix {

namespace fs = std::filesystem;
using platform::Hwnd;
using platform::Msg;

std::shared_mutex webViewMu;
std::shared_ptr<platform::WebView> mainWebView;
std::atomic<Hwnd> mainWindowHandle{0};

std::mutex routingWindowMu;
Hwnd routingWindowHandle = 0;
std::shared_ptr<platform::WebView> routingWebView;
std::atomic<Hwnd> routingWindowHandleCopy{0};

namespace {

// Arguments containing one of these (lower case) never reach the browser.
constexpr std::array<std::string_view, 9> kForbiddenArgumentFragments = {
    "remote-debug", "devtools",   "remote-allow-origins", "load-extension", "custom-devtools-frontend",
    "host-rules",   "proxy-server", "disable-web-security", "user-data-dir"};

constexpr std::string_view kBrowserImageName = "msedgewebview2.exe";
constexpr int kOrphanKillPasses = 3;
constexpr int kLockCleanPasses = 3;
constexpr std::uint32_t kTerminatedExitCode = 1;

// The restore wake-up timer of a window (its own id space: one per window).
constexpr std::uintptr_t kRestoreWakeTimerId = 0x7A11;

// SetWindowPos flags of the foreground trick: topmost without moving or sizing, shown,
// asynchronously; and back, additionally without activating.
constexpr std::uint32_t kTopmostOnFlags =
    platform::kSwpNomove | platform::kSwpNosize | platform::kSwpShowwindow | platform::kSwpAsyncwindowpos;
constexpr std::uint32_t kTopmostOffFlags = kTopmostOnFlags | platform::kSwpNoactivate;
constexpr std::uint32_t kWakeRedrawFlags = platform::kRdwInvalidate | platform::kRdwErase | platform::kRdwAllchildren;

// Messages of other windows the main loop writes to the log as they pass.
constexpr std::uint32_t kWmAppReqShow = platform::kWmApp + 51;
constexpr std::uint32_t kWmAppWakeInstance = platform::kWmApp + 55;

std::mutex hooksMu;
ShellHooks& hooksLocked() {
  static ShellHooks hooks;
  return hooks;
}
ShellHooks hooks() {
  std::lock_guard lock(hooksMu);
  return hooksLocked();
}

std::mutex timingsMu;
WebViewHostTimings& timingsLocked() {
  static WebViewHostTimings timings;
  return timings;
}

unsigned long long hex(std::uint64_t value) { return static_cast<unsigned long long>(value); }

bool isLiveWindow(Hwnd hwnd) { return hwnd != 0 && platform::isWindow(hwnd); }

Hwnd brokerWindow() {
  const auto h = hooks();
  const Hwnd broker = h.brokerWindow ? h.brokerWindow() : 0;
  return isLiveWindow(broker) ? broker : 0;
}

bool minimizeToTrayOn() {
  const auto h = hooks();
  return h.minimizeToTray && h.minimizeToTray();
}

void gracefulExit() {
  const auto h = hooks();
  if (h.gracefulExit) {
    h.gracefulExit();
  } else {
    platform::postQuitMessage(0);
  }
}

struct RoutingWindow {
  Hwnd hwnd = 0;
  std::shared_ptr<platform::WebView> view;
};

RoutingWindow routingWindow() {
  std::lock_guard lock(routingWindowMu);
  return {routingWindowHandle, routingWebView};
}

// The view shown in `hwnd`: the main view for the main window, the routing view for the routing
// window.
std::shared_ptr<platform::WebView> viewOfWindow(Hwnd hwnd) {
  if (hwnd == mainWindowHandle.load()) return GetGlobalWebView();
  if (hwnd == routingWindowHandleCopy.load()) return routingWindow().view;
  return nullptr;
}

platform::LParam packSize(int width, int height) {
  return static_cast<platform::LParam>((static_cast<std::uint32_t>(height & 0xFFFF) << 16) |
                                       static_cast<std::uint32_t>(width & 0xFFFF));
}

// --- message loop pieces shared by both loops ---

bool isRestoreCommand(const Msg& msg) {
  return msg.message == platform::kWmSyscommand && (msg.wParam & 0xFFF0) == platform::kScRestore;
}

bool isCloseButtonClick(const Msg& msg) {
  return (msg.message == platform::kWmNclbuttondown || msg.message == platform::kWmNclbuttondblclk) &&
         msg.wParam == platform::kHtclose;
}

bool isCloseRequest(const Msg& msg) {
  return msg.message == platform::kWmClose ||
         (msg.message == platform::kWmSyscommand && (msg.wParam & 0xFFF0) == platform::kScClose);
}

// A window's restore is followed by a wake-up once the window has settled.
void armRestoreWake(Hwnd hwnd) {
  const auto delay = webViewHostTimings().restoreWakeDelay;
  platform::setTimer(hwnd, kRestoreWakeTimerId, static_cast<std::uint32_t>(delay.count()),
                     [](Hwnd window, std::uintptr_t id) {
                       platform::killTimer(window, id);
                       WakeupWebView(window);
                     });
}

// Lets one close-button click through per interval: a double click or a fast second click
// must not hide twice.
class CloseClickGate {
 public:
  explicit CloseClickGate(std::chrono::milliseconds interval) : interval_(interval) {}
  bool pass() {
    const auto now = std::chrono::steady_clock::now();
    if (seen_ && now - last_ < interval_) return false;
    seen_ = true;
    last_ = now;
    return true;
  }

 private:
  std::chrono::milliseconds interval_;
  bool seen_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Translates and dispatches; a failure escaping a window procedure is logged and the loop goes on.
void guardedDispatch(const Msg& msg) {
  const char* fault = nullptr;
  std::string what;
  try {
    platform::translateMessage(msg);
    platform::dispatchMessage(msg);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  logf("RECOVERED PANIC in DispatchMessageW (msg=0x%x, hwnd=0x%llx): %s", msg.message, hex(msg.hwnd),
       fault != nullptr ? fault : what.c_str());
}

// --- the main loop ---

bool isLoggedMainLoopMessage(std::uint32_t message) {
  switch (message) {
    case platform::kWmClose:
    case platform::kWmQuit:
    case kWmAppReqShow:
    case kWmAppWakeInstance:
    case platform::kWmSyscommand:
    case platform::kWmDestroy:
    case platform::kWmNcdestroy:
      return true;
    default:
      return false;
  }
}

void hideToTray(Hwnd hwnd) {
  SafeHideWindow(hwnd);
  const auto h = hooks();
  if (h.notify) h.notify(std::string(kTrayNotifyTitle), std::string(kTrayNotifyText));
}

// The main window's own messages: restore wakes it, close hides it to the tray or ends the app.
void handleMainWindowMessage(const Msg& msg, CloseClickGate& clicks) {
  if (isRestoreCommand(msg)) armRestoreWake(msg.hwnd);
  if (isCloseButtonClick(msg)) {
    if (!minimizeToTrayOn()) {
      gracefulExit();
    } else if (clicks.pass()) {
      hideToTray(msg.hwnd);
    }
    return;
  }
  if (isCloseRequest(msg)) {
    if (minimizeToTrayOn()) {
      hideToTray(msg.hwnd);
    } else {
      gracefulExit();
    }
    return;
  }
  guardedDispatch(msg);
}

void pumpMainLoop(const std::shared_ptr<platform::WebView>& view) {
  CloseClickGate clicks(webViewHostTimings().closeClickInterval);
  for (std::int64_t count = 1;; ++count) {
    Msg msg;
    const int ret = platform::getMessage(msg);
    recordRecentMessage(msg, count);
    if (isLoggedMainLoopMessage(msg.message)) {
      logf("RunSafeWebViewLoop: msg #%lld (ret=%d, msg=0x%x, hwnd=0x%llx, wParam=0x%llx)",
           static_cast<long long>(count), ret, msg.message, hex(msg.hwnd), hex(msg.wParam));
    }
    if (ret <= 0) {
      logf("RunSafeWebViewLoop: loop terminating (ret=%d, msg=0x%x, err=%s)", ret, msg.message,
           platform::lastErrorText().c_str());
      return;
    }
    if (msg.message == platform::kWebViewDispatchMessage) {
      if (view) view->drainDispatched();
      continue;
    }
    const Hwnd main = mainWindowHandle.load();
    if (appExiting.load() || main == 0 || msg.hwnd != main) {
      guardedDispatch(msg);
      continue;
    }
    handleMainWindowMessage(msg, clicks);
  }
}

// --- the routing loop ---

// The routing window is never closed by the user: close only hides it until the app exits.
void handleRoutingWindowMessage(const Msg& msg, CloseClickGate& clicks) {
  if (isRestoreCommand(msg)) armRestoreWake(msg.hwnd);
  if (isCloseButtonClick(msg)) {
    if (clicks.pass()) SafeHideWindow(msg.hwnd);
    return;
  }
  if (isCloseRequest(msg)) {
    SafeHideWindow(msg.hwnd);
    return;
  }
  guardedDispatch(msg);
}

// --- the lifecycle watchdog ---

// Whether the main window came back since the last tick (from minimised, or from hidden).
class ReturnDetector {
 public:
  bool cameBack(bool minimized, bool visible) {
    const bool back = (wasMinimized_ && !minimized && visible) || (wasInvisible_ && visible && !minimized);
    wasMinimized_ = minimized;
    wasInvisible_ = !visible;
    return back;
  }

 private:
  bool wasMinimized_ = false;
  bool wasInvisible_ = true;
};

void runLifecycleWatchdog(const CancelToken& token, std::chrono::milliseconds interval) {
  try {
    ReturnDetector detector;
    while (token.sleepFor(interval)) {
      if (appExiting.load()) continue;
      const Hwnd main = mainWindowHandle.load();
      if (!isLiveWindow(main)) continue;
      if (detector.cameBack(platform::isIconic(main), platform::isWindowVisible(main))) WakeupWebView(main);
    }
  } catch (...) {
    // A failing watchdog ends quietly; the windows still work, they only repaint later.
  }
}

// --- the orphan browser processes ---

std::unordered_set<std::uint32_t> liveProcessIds(const std::vector<platform::ProcessEntry>& processes) {
  std::unordered_set<std::uint32_t> live{0, 4};  // the idle and system processes
  for (const auto& p : processes) live.insert(p.pid);
  return live;
}

bool isOrphanBrowser(const platform::ProcessEntry& p, const std::unordered_set<std::uint32_t>& live) {
  return iequalsAscii(p.imageName, kBrowserImageName) && p.parentPid != 0 && !live.contains(p.parentPid);
}

// One pass over the process list; returns how many orphans it terminated.
int terminateOrphanBrowsers(std::chrono::milliseconds exitWait) {
  const auto processes = platform::processSnapshot();
  if (!processes) return 0;
  const auto live = liveProcessIds(*processes);
  int terminated = 0;
  for (const auto& p : *processes) {
    if (!isOrphanBrowser(p, live)) continue;
    if (platform::terminateProcessById(p.pid, kTerminatedExitCode, static_cast<std::uint32_t>(exitWait.count()))) {
      ++terminated;
    }
  }
  return terminated;
}

// --- stale profile locks ---

bool isLockFileName(const std::string& name) { return startsWith(name, "Singleton") || endsWith(name, ".lock"); }

void removeLockFiles(const fs::path& profile) {
  std::error_code ec;
  std::vector<fs::path> locks;
  for (fs::recursive_directory_iterator it(profile, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Chromium's Singleton files are symbolic links: look at the entry itself, never its target.
    const auto status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (!fs::is_directory(status) && isLockFileName(utf8Text(it->path().filename()))) locks.push_back(it->path());
  }
  for (const auto& lock : locks) fs::remove(lock, ec);
}

}  // namespace

std::shared_ptr<platform::WebView> createClientWebView(const std::filesystem::path& profileFolder,
                                                       const ClientWindowLook& look) {
  std::error_code ec;
  std::filesystem::create_directories(profileFolder, ec);
  platform::WebViewOptions options;
  options.userDataFolder = utf8Text(profileFolder);
  options.title = std::string(look.title);
  options.width = look.width;
  options.height = look.height;
  options.iconResource = look.iconResource;
  options.centred = true;
  options.devTools = false;
  options.autoFocus = false;
  return platform::createWebView(options);
}

void SetShellHooks(ShellHooks newHooks) {
  std::lock_guard lock(hooksMu);
  hooksLocked() = std::move(newHooks);
}

void SetWebViewHostTimings(const WebViewHostTimings& timings) {
  std::lock_guard lock(timingsMu);
  timingsLocked() = timings;
}

WebViewHostTimings webViewHostTimings() {
  std::lock_guard lock(timingsMu);
  return timingsLocked();
}

// --- the browser environment ---

std::string sanitizeWebViewArguments(std::string_view arguments) {
  std::vector<std::string> kept;
  std::size_t i = 0;
  while (i < arguments.size()) {
    while (i < arguments.size() && std::isspace(static_cast<unsigned char>(arguments[i]))) ++i;
    const std::size_t start = i;
    while (i < arguments.size() && !std::isspace(static_cast<unsigned char>(arguments[i]))) ++i;
    if (start == i) break;
    const std::string_view argument = arguments.substr(start, i - start);
    const std::string lower = toLowerAscii(argument);
    const bool forbidden = std::ranges::any_of(kForbiddenArgumentFragments, [&](std::string_view fragment) {
      return lower.find(fragment) != std::string::npos;
    });
    if (!forbidden) kept.emplace_back(argument);
  }
  return join(kept, " ");
}

void InitTSFProtectionAndWebViewEnv() {
  EnsureSafeEnvironment();
  const std::string cleaned = sanitizeWebViewArguments(platform::getEnv(kWebViewArgumentsVariable).value_or(""));
  // Someone already chose the text-services setting: keep their arguments without adding ours.
  // They are still the cleaned ones: naming that feature must not carry a forbidden argument past
  // the filter.
  if (cleaned.find("WinUseTSF") != std::string::npos) {
    platform::setEnv(kWebViewArgumentsVariable, cleaned);
    return;
  }
  const std::string added(browserArgumentsAdded);
  platform::setEnv(kWebViewArgumentsVariable, cleaned.empty() ? added : cleaned + " " + added);
}

// --- the windows and their views ---

void HardenWebViewWindow(Hwnd hwnd, bool routing) {
  if (routing) {
    std::lock_guard lock(routingWindowMu);
    routingWindowHandle = hwnd;
    routingWindowHandleCopy.store(hwnd);
    return;
  }
  std::unique_lock lock(webViewMu);
  mainWindowHandle.store(hwnd);
}

void SetGlobalWebView(std::shared_ptr<platform::WebView> view) {
  // The subsystems reach the page through the manager's hook; it holds the view weakly, so a
  // script queued while the window closes finds no view and is dropped.
  if (view) {
    std::weak_ptr<platform::WebView> weak = view;
    setMainPageScriptRunner([weak](std::string_view script) {
      std::shared_ptr<platform::WebView> target = weak.lock();
      if (!target) return;
      target->dispatch([weak, text = std::string(script)] {
        if (auto live = weak.lock()) live->evaluate(text);
      });
    });
  } else {
    setMainPageScriptRunner({});
  }
  std::unique_lock lock(webViewMu);
  mainWebView = std::move(view);
}

std::shared_ptr<platform::WebView> GetGlobalWebView() {
  std::shared_lock lock(webViewMu);
  return mainWebView;
}

void SetRoutingWebView(std::shared_ptr<platform::WebView> view) {
  std::lock_guard lock(routingWindowMu);
  routingWebView = std::move(view);
}

void CenterWindow(Hwnd hwnd, int width, int height) {
  const int x = std::max(0, (platform::getSystemMetrics(platform::kSmCxscreen) - width) / 2);
  const int y = std::max(0, (platform::getSystemMetrics(platform::kSmCyscreen) - height) / 2);
  platform::setWindowPos(hwnd, platform::kHwndTop, x, y, width, height, platform::kSwpNozorder);
}

void ForceWindowToForeground(Hwnd hwnd) {
  if (!isLiveWindow(hwnd)) return;
  platform::showWindow(hwnd, platform::isIconic(hwnd) ? platform::kSwRestore : platform::kSwShownormal);
  platform::allowSetForegroundWindow(platform::kAsfwAny);
  // Topmost for a moment pulls the window over whatever the user is looking at, even when
  // Windows would refuse the foreground change to a background process.
  platform::setWindowPos(hwnd, platform::kHwndTopmost, 0, 0, 0, 0, kTopmostOnFlags);
  platform::bringWindowToTop(hwnd);
  platform::setForegroundWindow(hwnd);
  const auto hold = webViewHostTimings().topmostHold;
  goTask("ForceWindowToForeground", [hwnd, hold] {
    std::this_thread::sleep_for(hold);
    if (!isLiveWindow(hwnd)) return;
    // A window hidden in the meantime (the user closed it to the tray) stays hidden.
    const std::uint32_t flags = platform::isWindowVisible(hwnd) ? kTopmostOffFlags : kTopmostOffFlags & ~platform::kSwpShowwindow;
    platform::setWindowPos(hwnd, platform::kHwndNotopmost, 0, 0, 0, 0, flags);
  });
}

void SafeShowWindow(Hwnd hwnd) {
  if (!isLiveWindow(hwnd)) return;
  // The broker's timer for this window is a pending deferred hide: the show wins.
  if (const Hwnd broker = brokerWindow()) platform::killTimer(broker, hwnd);
  ForceWindowToForeground(hwnd);
  WakeupWebView(hwnd);
  if (hwnd == mainWindowHandle.load()) NotifyFrontendStateChanged();
}

void SafeHideWindow(Hwnd hwnd) {
  if (!isLiveWindow(hwnd)) return;
  const Hwnd main = mainWindowHandle.load();
  const RoutingWindow routing = routingWindow();
  if (hwnd == main) {
    evaluateOnViewThread(GetGlobalWebView(), kBlurScript);
  } else if (hwnd == routing.hwnd) {
    evaluateOnViewThread(routing.view, kBlurScript);
  }
  if (const Hwnd broker = brokerWindow()) {
    // The broker hides it on the UI thread a moment later, unless a show comes first.
    platform::postMessage(broker, kWmAppReqHide, hwnd, 0);
    return;
  }
  platform::showWindow(hwnd, platform::kSwHide);
  if (hwnd == main) {
    NotifyFrontendStateHidden();
  } else if (hwnd == routing.hwnd && main != 0) {
    ForceWindowToForeground(main);
  }
}

void WakeupWebView(Hwnd hwnd) {
  try {
    if (appExiting.load() || !isLiveWindow(hwnd) || platform::isIconic(hwnd)) return;
    platform::Rect client;
    if (!platform::getClientRect(hwnd, client) || client.width() <= 0 || client.height() <= 0) return;
    // A resize and a full repaint make a browser that stopped painting while away paint again.
    platform::postMessage(hwnd, platform::kWmSize, 0, packSize(client.width(), client.height()));
    platform::redrawWindow(hwnd, kWakeRedrawFlags);
    evaluateOnViewThread(viewOfWindow(hwnd), kWakeupScript, true);
  } catch (...) {
    // Best effort: the next show or watchdog tick tries again.
  }
}

void evaluateOnViewThread(const std::shared_ptr<platform::WebView>& view, std::string_view script,
                          bool unlessExiting) {
  if (!view) return;
  std::weak_ptr<platform::WebView> weak = view;  // the queue must not keep its own view alive
  view->dispatch([weak, text = std::string(script), unlessExiting] {
    if (unlessExiting && appExiting.load()) return;
    if (auto target = weak.lock()) target->evaluate(text);
  });
}

void NotifyFrontendStateChanged() { evaluateOnViewThread(GetGlobalWebView(), kShownScript); }

void NotifyFrontendStateHidden() { evaluateOnViewThread(GetGlobalWebView(), kHiddenScript); }

void StartWebViewLifecycleWatchdog() {
  const auto interval = webViewHostTimings().watchdogInterval;
  goTask("StartWebViewLifecycleWatchdog",
         [interval] { runLifecycleWatchdog(CancelToken::background(), interval); });
}

void StartWebViewLifecycleWatchdog(TaskGroup& group, CancelToken token, std::chrono::milliseconds interval) {
  group.go("StartWebViewLifecycleWatchdog",
           [token = std::move(token), interval] { runLifecycleWatchdog(token, interval); });
}

// --- the message loops ---

void RunSafeWebViewLoop(const std::shared_ptr<platform::WebView>& view) {
  const Hwnd broker = brokerWindow();
  logf("RunSafeWebViewLoop: starting message pump (mainHWND=0x%llx, brokerHwnd=0x%llx)",
       hex(mainWindowHandle.load()), hex(broker));
  try {
    pumpMainLoop(view);
    logLine("RunSafeWebViewLoop: message pump ended");
  } catch (const std::exception& e) {
    logf("FATAL PANIC in RunSafeWebViewLoop: %s\n%s", e.what(), platform::currentStackTrace().c_str());
  } catch (...) {
    logf("FATAL PANIC in RunSafeWebViewLoop: %s\n%s", "unknown exception", platform::currentStackTrace().c_str());
  }
  DumpRecentMessagesToLog();
}

void RunSafeRoutingLoop(Hwnd hwnd) {
  CloseClickGate clicks(webViewHostTimings().closeClickInterval);
  Msg msg;
  while (platform::getMessage(msg) > 0) {
    if (msg.message == platform::kWebViewDispatchMessage) {
      if (auto view = routingWindow().view) view->drainDispatched();
      continue;
    }
    if (!appExiting.load() && msg.hwnd == hwnd) {
      handleRoutingWindowMessage(msg, clicks);
    } else {
      guardedDispatch(msg);
    }
  }
}

// --- the last window messages ---

void RecentMessageRing::record(const Msg& msg, std::int64_t count) {
  std::lock_guard lock(mu_);
  records_[static_cast<std::size_t>(recorded_ % static_cast<std::int64_t>(kCapacity))] =
      msgRecord{std::chrono::system_clock::now(), msg.message, msg.hwnd, msg.wParam, msg.lParam, count};
  ++recorded_;
}

void RecentMessageRing::dumpToLog() const {
  std::lock_guard lock(mu_);
  const std::int64_t end = recorded_;
  const std::int64_t capacity = static_cast<std::int64_t>(kCapacity);
  const std::int64_t start = end > capacity ? end - capacity : 0;
  logf("=== DUMP OF LAST %lld WINDOW MESSAGES (Total seen: %lld) ===", static_cast<long long>(end - start),
       static_cast<long long>(end));
  for (std::int64_t i = start; i < end; ++i) {
    const msgRecord& r = records_[static_cast<std::size_t>(i % capacity)];
    // The session-log time ends with HH:MM:SS.mmm.
    const std::string time = formatSessionLogTime(r.time).substr(11);
    logf("  [%s] #%lld (msg=0x%x, hwnd=0x%llx, wParam=0x%llx, lParam=0x%llx)", time.c_str(),
         static_cast<long long>(r.count), r.msg, hex(r.hwnd), hex(r.wParam), hex(static_cast<std::uint64_t>(r.lParam)));
  }
}

namespace {
RecentMessageRing& recentMessages() {
  static RecentMessageRing* ring = new RecentMessageRing;  // outlives every thread that logs
  return *ring;
}
}  // namespace

void recordRecentMessage(const Msg& msg, std::int64_t count) { recentMessages().record(msg, count); }

void DumpRecentMessagesToLog() { recentMessages().dumpToLog(); }

// --- recovery after a crash ---

int KillAllOrphanWebView2() {
  const auto timings = webViewHostTimings();
  int total = 0;
  for (int pass = 0; pass < kOrphanKillPasses; ++pass) {
    const int terminated = terminateOrphanBrowsers(timings.orphanExitWait);
    if (terminated == 0) break;
    total += terminated;
    std::this_thread::sleep_for(timings.orphanPassPause);
  }
  return total;
}

void cleanStaleWebViewLocks(const fs::path& appDir) {
  const fs::path profile = (appDir.empty() ? GetSafeAppDir() : appDir) / "webview_data";
  const auto pause = webViewHostTimings().lockPassPause;
  for (int pass = 0; pass < kLockCleanPasses; ++pass) {
    removeLockFiles(profile);
    std::this_thread::sleep_for(pause);
  }
}

std::string_view shortcutGuardScript() { return web::asset("shortcut_guard.js"); }

}  // namespace tavrix
