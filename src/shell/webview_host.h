#pragma once
// The two browser windows (main and routing): the environment prepared for the browser control,
// the registry of the windows and their views, the two message loops, safe show/hide/foreground,
// the wake-up that makes a window that comes back repaint, the watchdog that notices such returns,
// the ring of the last window messages, and the clean-up that lets the browser start again after
// a crash.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/task.h"
#include "common/timefmt.h"
#include "platform/webview.h"
#include "platform/window.h"

namespace tavrix {

// --- process globals ---

// Guards mainWebView and the writes of mainWindowHandle.
extern std::shared_mutex webViewMu;
extern std::shared_ptr<platform::WebView> mainWebView;
// The main window; read without the lock, written under webViewMu (also by the broker code).
extern std::atomic<platform::Hwnd> mainWindowHandle;

// Guards routingWindowHandle and routingWebView; routingWindowHandleCopy is the lock-free copy.
extern std::mutex routingWindowMu;
extern platform::Hwnd routingWindowHandle;
extern std::shared_ptr<platform::WebView> routingWebView;
extern std::atomic<platform::Hwnd> routingWindowHandleCopy;

// --- texts ---

// Added to the browser's arguments: keeps the control painting and its timers running while the
// window is hidden, minimised or covered, and keeps the text-services framework out of it.
inline constexpr std::string_view browserArgumentsAdded =
    "--disable-features=WinUseTSF,msUseTSF2,RendererCodeIntegrity,CalculateNativeWinOcclusion,"
    "IntensiveWakeUpThrottling,ThrottleDisplayNoneAndVisibilityHiddenCrossOriginIframes,FreezeBackgroundTabs,"
    "SleepingTabs,msSleepingTabs,FreezingOnBatterySaver,HighEfficiencyMode,BackForwardCache "
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
    "--disable-background-timer-throttling";

inline constexpr std::string_view kWebViewArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// Page scripts: drop the focus before hiding; wake the page after the window came back; tell the
// page it was shown or hidden.
inline constexpr std::string_view kBlurScript =
    "if(document.activeElement && typeof document.activeElement.blur === 'function') "
    "document.activeElement.blur();";
inline constexpr std::string_view kWakeupScript =
    "(function() {\n"
    "\twindow.dispatchEvent(new Event('resize'));\n"
    "\tif (typeof window.onTrayStateChanged === 'function') {\n"
    "\t\twindow.onTrayStateChanged(true);\n"
    "\t}\n"
    "})();";
inline constexpr std::string_view kShownScript = "window.onTrayStateChanged && window.onTrayStateChanged(true)";
inline constexpr std::string_view kHiddenScript = "window.onTrayStateChanged && window.onTrayStateChanged(false)";

inline constexpr std::string_view kTrayNotifyTitle = "Tavrix свернут в трей";
inline constexpr std::string_view kTrayNotifyText =
    "Приложение продолжает работать в фоне. Нажмите на значок для открытия.";

// The broker window's request to hide a window (wParam) 20 ms later unless a show comes first.
inline constexpr std::uint32_t kWmAppReqHide = platform::kWmApp + 50;

// --- the parts of the shell this code calls but does not own ---

// Set once by the boot. An unset member means that part does not exist (yet).
struct ShellHooks {
  // The manager's MinimizeToTray setting; unset = no manager, so closing ends the application.
  std::function<bool()> minimizeToTray;
  // TriggerGracefulAppExit; unset: the main message loop is told to quit.
  std::function<void()> gracefulExit;
  // A tray notification (title, text); unset: none is shown.
  std::function<void(const std::string& title, const std::string& text)> notify;
  // The broker window, 0 when there is none.
  std::function<platform::Hwnd()> brokerWindow;
};
void SetShellHooks(ShellHooks hooks);

// Waits and delays of this code; tests shorten them.
struct WebViewHostTimings {
  std::chrono::milliseconds watchdogInterval{500};
  std::chrono::milliseconds topmostHold{150};         // ForceWindowToForeground's topmost moment
  std::chrono::milliseconds restoreWakeDelay{50};     // wake-up after a restore command
  std::chrono::milliseconds closeClickInterval{500};  // close-button clicks closer than this are one
  std::chrono::milliseconds orphanExitWait{500};      // wait for a terminated browser process
  std::chrono::milliseconds orphanPassPause{50};
  std::chrono::milliseconds lockPassPause{30};
};
void SetWebViewHostTimings(const WebViewHostTimings& timings);
WebViewHostTimings webViewHostTimings();

// --- the browser environment ---

// Prepares the application folder and the browser arguments of the environment.
void InitTSFProtectionAndWebViewEnv();
// Drops every argument that would open the browser to debugging, extensions, another proxy,
// another profile or host rewriting; the rest stays in order, joined by single spaces.
std::string sanitizeWebViewArguments(std::string_view arguments);

// --- the windows and their views ---

// A top-level window of the client: a web view with its own browser profile folder (created when
// missing), centred, without developer tools and without taking the focus by itself. nullptr
// when the view cannot be created.
struct ClientWindowLook {
  std::string_view title;
  int width = 0;
  int height = 0;
  int iconResource = 0;
};
std::shared_ptr<platform::WebView> createClientWebView(const std::filesystem::path& profileFolder,
                                                       const ClientWindowLook& look);
void HardenWebViewWindow(platform::Hwnd hwnd, bool routing);
void SetGlobalWebView(std::shared_ptr<platform::WebView> view);
std::shared_ptr<platform::WebView> GetGlobalWebView();
void SetRoutingWebView(std::shared_ptr<platform::WebView> view);

void CenterWindow(platform::Hwnd hwnd, int width, int height);
void ForceWindowToForeground(platform::Hwnd hwnd);
void SafeShowWindow(platform::Hwnd hwnd);
void SafeHideWindow(platform::Hwnd hwnd);
void WakeupWebView(platform::Hwnd hwnd);
void NotifyFrontendStateChanged();
void NotifyFrontendStateHidden();
// Queues `script` for the view's own thread (nothing without a view). With `unlessExiting` it is
// dropped when the application began to exit before the view's thread got to it.
void evaluateOnViewThread(const std::shared_ptr<platform::WebView>& view, std::string_view script,
                          bool unlessExiting = false);

// Wakes the main window when it comes back from minimised or hidden; for the life of the process.
void StartWebViewLifecycleWatchdog();
// The same within `group`, ending when `token` ends, polling every `interval`.
void StartWebViewLifecycleWatchdog(TaskGroup& group, CancelToken token, std::chrono::milliseconds interval);

// --- the message loops ---

// The main window's loop on the boot thread; returns when the quit message arrives.
void RunSafeWebViewLoop(const std::shared_ptr<platform::WebView>& view);
// The routing window's loop on its own thread; returns when its quit message arrives.
void RunSafeRoutingLoop(platform::Hwnd hwnd);

// --- the last window messages ---

struct msgRecord {
  SystemTime time{};
  std::uint32_t msg = 0;
  platform::Hwnd hwnd = 0;
  platform::WParam wParam = 0;
  platform::LParam lParam = 0;
  std::int64_t count = 0;  // the loop's running message number, from 1
};

// The last kCapacity messages, oldest overwritten first.
class RecentMessageRing {
 public:
  static constexpr std::size_t kCapacity = 100;
  void record(const platform::Msg& msg, std::int64_t count);
  // Writes the recorded messages, oldest first, to the process log.
  void dumpToLog() const;

 private:
  mutable std::mutex mu_;  // recentMessagesMu
  std::array<msgRecord, kCapacity> records_{};
  std::int64_t recorded_ = 0;  // recentMessageCount
};

// The process-wide ring of the main message loop.
void recordRecentMessage(const platform::Msg& msg, std::int64_t count);
void DumpRecentMessagesToLog();

// --- recovery after a crash ---

// Ends every browser-control process whose parent has ended; returns how many it terminated.
int KillAllOrphanWebView2();
// Deletes the browser profile's lock files in "webview_data" of the application folder (the
// folder of GetSafeAppDir when appDir is empty).
void cleanStaleWebViewLocks(const std::filesystem::path& appDir);

// The init script that suppresses browser behaviour (context menu, shortcuts, zoom, spelling).
std::string_view shortcutGuardScript();

}  // namespace tavrix
