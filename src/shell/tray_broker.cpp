#include "shell/tray_broker.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "common/app_version.h"
#include "common/json.h"
#include "common/log.h"
#include "common/task.h"
#include "common/text.h"
#include "manager/page_events.h"
#include "manager/xray_manager.h"
#include "model/settings.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "profile/build_profile.h"
#include "shell/launch_args.h"
#include "shell/process_state.h"
#include "shell/single_instance.h"
#include "shell/webview_host.h"
#include "subscription/sub_url.h"
#include "winnet/kill_switch.h"
#include "winnet/physical_route.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

using platform::Hwnd;
using platform::LParam;
using platform::LResult;
using platform::WParam;

std::atomic<Hwnd> brokerWindowHandle{0};
// The number Windows assigns at run time to the message that announces a new taskbar; it is 0
// until CreateMessageBrokerWindow registers it.
std::atomic<std::uint32_t> taskbarCreatedMsg{0};

namespace {

constexpr std::uint32_t kBrokerExStyle = platform::kWsExNoActivate | platform::kWsExToolWindow;  // 0x08000080
constexpr std::string_view kHotkeyTitle = "Tavrix VPN";
constexpr std::string_view kHotkeyDisconnected = "VPN отключен (хоткей)";
constexpr std::string_view kHotkeyConnected = "VPN подключен (хоткей)";
constexpr const char* kResumeReason = "WM_POWERBROADCAST";

struct HotKeySpec {
  int id;
  std::uint32_t modifiers;
};
// Two combinations with the same key and the same effect, so one still works when another program
// owns the other. The no-repeat flag makes a held key count as one press; without it the
// connection would toggle over and over.
constexpr HotKeySpec kHotKeys[] = {
    {kHotKeyCtrlShiftU, platform::kModNorepeat | platform::kModControl | platform::kModShift},
    {kHotKeyWinAltU, platform::kModNorepeat | platform::kModWin | platform::kModAlt},
};

std::mutex trayMu;
// Set only after the shell has accepted the icon, and emptied by RemoveTrayIcon. An empty value
// therefore means there is no icon to re-add, modify or delete.
std::optional<platform::NotifyIconData> trayIconData;  // trayMu

std::mutex settingsMu;  // guards the three below
std::optional<BrokerActions> trayManager;
BrokerTimings timings;
// Replaces the process exit at the end of the hard-exit watchdog; when empty, the process is
// really ended.
std::function<void(int)> hardExitAction;

// Blocking work of the broker runs here, never on the UI thread; the group lives as long as the
// process (its last task may be the hard exit itself).
TaskGroup& brokerTasks() {
  // Allocated and not deleted, so its destructor does not run during static destruction, where it
  // could meet a task that is itself ending the process.
  static TaskGroup* group = new TaskGroup;
  return *group;
}

// Returns a copy, so a task can go on using its callbacks after SetTrayManager has replaced them,
// and no callback runs with settingsMu held. The result is empty before setup, and single
// callbacks may be empty too, which is why callers test both.
std::optional<BrokerActions> actions() {
  std::lock_guard lock(settingsMu);
  return trayManager;
}

BrokerTimings currentTimings() {
  std::lock_guard lock(settingsMu);
  return timings;
}

bool connectionRunning(const BrokerActions& a) { return a.isRunning && a.isRunning(); }
std::string routingModeOf(const BrokerActions& a) { return a.routingMode ? a.routingMode() : std::string(); }
std::string storedSubscriptionUrl(const BrokerActions& a) {
  return a.subscriptionUrl ? a.subscriptionUrl() : std::string();
}

void notifyStateChanged() { NotifyFrontendStateChanged(); }

// Copies the record so that the shell call that follows is made without trayMu.
std::optional<platform::NotifyIconData> copyTrayRecord() {
  std::lock_guard lock(trayMu);
  return trayIconData;
}

// --- WM_COPYDATA ---

bool isTrailingJunk(char c) { return c == '\0' || c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The deep link of a copy-data record, or nullopt when the record is not one of ours.
std::optional<std::string> deepLinkOf(LParam lParam) {
  const auto* record = reinterpret_cast<const platform::CopyData*>(lParam);
  // The tag tells this program's records from those of other senders, as any window may send
  // WM_COPYDATA. It is checked before the data is read.
  if (record == nullptr || record->tag != kDeepLinkCopyDataTag || record->data == nullptr) return std::nullopt;
  if (record->size < 1 || record->size > kMaxCopyDataDeepLink) return std::nullopt;
  // Copies exactly `size` bytes, so the sender need not end the text with a zero; if it did, the
  // trimming below removes it. The copy is needed because the sender's memory is only valid while
  // the message is handled.
  std::string text(static_cast<const char*>(record->data), record->size);
  while (!text.empty() && isTrailingJunk(text.back())) text.pop_back();
  if (!text.starts_with(kDeepLinkScheme)) return std::nullopt;
  return text;
}

LResult onCopyData(LParam lParam) {
  auto link = deepLinkOf(lParam);
  if (!link) {
    logLine("brokerWndProc: WM_COPYDATA refused (not a deep link of this program)");
    return 0;
  }
  // The sender gets 1 for a record of the right form, even if handleReceivedDeepLink then drops
  // the link as unusable.
  handleReceivedDeepLink(*link);
  return 1;
}

// --- the broker's other messages ---

void onTaskbarCreated() {
  // A restarted Explorer has forgotten all tray icons, so the stored record is added again with
  // its original flags. After RemoveTrayIcon there is no record, and a closing program does not
  // bring its icon back.
  if (auto record = copyTrayRecord()) {
    if (!platform::shellNotifyIcon(platform::TrayAction::Add, *record)) {
      logf("brokerWndProc: re-adding the tray icon after Explorer's restart failed: %s",
           platform::lastErrorText().c_str());
    }
  }
}

void onDestroy(Hwnd hwnd) {
  for (const auto& key : kHotKeys) platform::unregisterHotKey(hwnd, key.id);
  RemoveTrayIcon();
  // On the way out the exit's own stop (StopConnectionForExit) owns the connection.
  if (auto a = actions(); a && a->stop && !appExiting.load()) a->stop();
  Hwnd expected = hwnd;
  brokerWindowHandle.compare_exchange_strong(expected, 0);
}

void onEndSession(WParam ending) {
  // Zero means that the end of the session was called off, so the connection must stay as it is.
  if (ending == 0) return;
  logLine("brokerWndProc: the session ends; releasing the proxy, the isolation and the core");
  // These two calls need no manager, so they come before the test for callbacks and run even when
  // none are installed.
  FastDisableProxyOnShutdown();
  DisableKillSwitchIsolation();
  if (auto a = actions(); a && a->endSessionCleanup) a->endSessionCleanup();
}

// Runs as a broker task. The host model is enforced again on the cached physical interface before
// the recovery starts; without a cached route, or with interface index 0, that step is skipped and
// the recovery still runs.
void handleResumeFromSleep() {
  if (auto route = GetCachedPhysicalRoute(); route && route->InterfaceIndex > 0) {
    EnsureStrongHostModelEnforced(route->InterfaceIndex);
  }
  if (auto a = actions(); a && a->triggerResumeRecovery) a->triggerResumeRecovery(kResumeReason);
}

void onPowerBroadcast(WParam event) {
  if (event == platform::kPbtApmSuspend) {
    if (auto a = actions(); a && a->onSystemSuspend) brokerTasks().go("OnSystemSuspend", a->onSystemSuspend);
  } else if (event == platform::kPbtApmResumeCritical || event == platform::kPbtApmResumeSuspend ||
             event == platform::kPbtApmResumeAutomatic) {
    brokerTasks().go("handleResumeFromSleep", handleResumeFromSleep);
  }
}

// The timer's id is the handle of the window to hide, which lets several windows wait at once
// without a table. A hide request for window 0x50 sets timer 0x50; a show request for 0x50 before
// it fires kills that timer, and the window stays visible.
void onPendingHide(Hwnd broker, WParam target) {
  const Hwnd window = static_cast<Hwnd>(target);
  // Windows timers repeat until they are killed; left alone, this one would hide the window again
  // after the user reopened it.
  platform::killTimer(broker, target);
  platform::showWindow(window, platform::kSwHide);
  const Hwnd main = mainWindowHandle.load();
  if (window == main) {
    NotifyFrontendStateHidden();
  } else if (window == routingWindowHandleCopy.load() && main != 0) {
    // With the routing window gone, the main window is brought forward, so focus does not fall to
    // another program.
    ForceWindowToForeground(main);
  }
}

void onShowRequest(Hwnd broker, WParam target) {
  logf("brokerWndProc: WM_APP_REQ_SHOW received for target=0x%llx", static_cast<unsigned long long>(target));
  if (target == 0) return;
  // Cancels a hide still waiting for this window, which would otherwise close it again just after
  // it was shown.
  platform::killTimer(broker, target);
  ForceWindowToForeground(static_cast<Hwnd>(target));
  if (static_cast<Hwnd>(target) == mainWindowHandle.load()) notifyStateChanged();
}

void onWakeInstance() {
  const Hwnd main = mainWindowHandle.load();
  logf("brokerWndProc: WM_APP_WAKE_INSTANCE received, waking mainHWND=0x%llx", static_cast<unsigned long long>(main));
  // A second instance may call before the main window exists; the request is then dropped.
  if (main == 0) return;
  ForceWindowToForeground(main);
  notifyStateChanged();
}

// For the tray callback, lParam carries the mouse message. A double click also brings button-up
// messages, so the window may be asked to show more than once for it.
void onTrayIcon(Hwnd broker, LParam mouse) {
  if (mouse == platform::kWmLButtonUp || mouse == platform::kWmLButtonDblClk) {
    if (const Hwnd main = mainWindowHandle.load(); main != 0) SafeShowWindow(main);
  } else if (mouse == platform::kWmRButtonUp) {
    showTrayContextMenu(broker);
  }
}

bool isBrokerHotKey(WParam id) {
  return std::ranges::any_of(kHotKeys, [&](const auto& key) { return static_cast<WParam>(key.id) == id; });
}

// --- tray commands ---

// Stops or starts: true when it stopped a connection; `started` holds a start's outcome.
bool stopOrStart(const BrokerActions& a, Result<void>& started) {
  if (a.toggle) {
    auto [stopped, outcome] = a.toggle();
    started = std::move(outcome);
    return stopped;
  }
  if (connectionRunning(a)) {
    if (a.stop) a.stop();
    return true;
  }
  if (a.startSelected) started = a.startSelected();
  return false;
}

void toggleConnection(const BrokerActions& a) {
  Result<void> started = ok();
  if (!stopOrStart(a, started) && !started) logf("Tray: connecting failed: %s", started.error().message.c_str());
  notifyStateChanged();
}

// Stores the mode first, then reloads the routing only if a connection is running; without one,
// saving is all that happens. If the reload fails, the new mode stays stored and the failure is
// logged.
void chooseRoutingMode(const BrokerActions& a, std::string_view mode) {
  if (a.saveRoutingMode) a.saveRoutingMode(std::string(mode));
  if (connectionRunning(a) && a.hotReloadRouting) {
    if (auto reloaded = a.hotReloadRouting(); !reloaded) {
      logf("Tray: reloading the routing for mode %.*s failed: %s", static_cast<int>(mode.size()), mode.data(),
           reloaded.error().message.c_str());
    }
  }
  notifyStateChanged();
}

void toggleVpnTask(const BrokerActions& a) {
  Result<void> started = ok();
  if (stopOrStart(a, started)) {
    ShowTrayNotification(kHotkeyTitle, kHotkeyDisconnected);
  } else if (started) {
    if (a.toggle || a.startSelected) ShowTrayNotification(kHotkeyTitle, kHotkeyConnected);
  } else {
    logf("Hotkey: connecting failed: %s", started.error().message.c_str());
  }
  notifyStateChanged();
}

// --- the exit ---

// The connection's stop on the way out: the first caller runs it, later callers wait for its end.
std::mutex exitStopMu;
bool exitStopRan = false;  // guarded by exitStopMu

void startHardExitWatchdog() {
  const auto bound = currentTimings().hardExit;
  brokerTasks().go("hardExitWatchdog", [bound] {
    std::this_thread::sleep_for(bound);
    // Frees the single-instance mutex before the exit, so a new start is not turned away. The
    // exchange hands the handle to one caller only, so it is not closed twice.
    if (const platform::Handle mutex = singleInstanceMutex.exchange(0); mutex != 0) {
      platform::closeMutexHandle(mutex);
    }
    logLine("TriggerGracefulAppExit: the shutdown did not end in time; ending the process");
    std::function<void(int)> action;
    {
      std::lock_guard lock(settingsMu);
      // Copied out so that the action runs without settingsMu and may itself call the setters
      // here.
      action = hardExitAction;
    }
    if (action) {
      action(0);
    } else {
      platform::exitProcess(0);
    }
  });
}

// Ends the main loop: through the view's thread when there is a view, else the broker's thread.
void endMessageLoops(Hwnd broker) {
  constexpr std::string_view kBlurScript =
      "if(document.activeElement && typeof document.activeElement.blur === 'function') "
      "document.activeElement.blur();";
  if (auto view = GetGlobalWebView()) {
    // A quit message goes to the thread that posts it, so it has to be posted from the view's own
    // thread. The lambda holds the view until it has run.
    view->dispatch([view, script = std::string(kBlurScript)] {
      view->evaluate(script);
      platform::postQuitMessage(0);
    });
  } else if (broker != 0) {
    // Without a view nothing else would end the loop the broker runs in.
    platform::postThreadMessage(platform::windowThreadId(broker), platform::kWmQuit, 0, 0);
  }
  std::shared_ptr<platform::WebView> routing;
  {
    std::lock_guard lock(routingWindowMu);
    // The routing window's loop needs its own quit. The pointer is copied under the lock and used
    // outside it, so the view cannot vanish between the test and the dispatch.
    routing = routingWebView;
  }
  if (routing) routing->dispatch([] { platform::postQuitMessage(0); });
}

void destroyBroker(Hwnd broker) {
  if (broker == 0) return;
  // The posted close leads back into TriggerGracefulAppExit, which returns at once because
  // appExiting is already set.
  platform::postMessage(broker, platform::kWmClose, 0, 0);
  // Only the owner thread may destroy it; elsewhere the stop task and the hard exit cover the rest.
  if (platform::windowThreadId(broker) == platform::currentThreadId()) platform::destroyWindow(broker);
}

}  // namespace

// --- setup ---

void SetBrokerTimings(const BrokerTimings& newTimings) {
  std::lock_guard lock(settingsMu);
  timings = newTimings;
}

void SetHardExitAction(std::function<void(int)> action) {
  std::lock_guard lock(settingsMu);
  hardExitAction = std::move(action);
}

void SetTrayManager(std::optional<BrokerActions> newActions) {
  std::lock_guard lock(settingsMu);
  trayManager = std::move(newActions);
}

BrokerActions brokerActionsFor(const std::shared_ptr<XrayManager>& manager) {
  BrokerActions a;
  a.isRunning = [manager] { return manager->IsRunning(); };
  a.startSelected = [manager] {
    std::int64_t selected = 0;
    {
      std::lock_guard lock(manager->mu);
      selected = manager->settings.SelectedServer;
    }
    return manager->Start(static_cast<int>(selected));
  };
  a.stop = [manager] { manager->stopInternal(false); };
  a.toggle = [manager] {
    XrayManager::ToggleOutcome outcome = manager->ToggleConnection();
    return std::make_pair(outcome.stopped, std::move(outcome.started));
  };
  a.routingMode = [manager] {
    std::lock_guard lock(manager->mu);
    return manager->settings.RoutingMode;
  };
  a.saveRoutingMode = [manager](const std::string& mode) {
    std::lock_guard lock(manager->mu);
    manager->settings.RoutingMode = mode;
    manager->saveSettings();
  };
  a.hotReloadRouting = [manager] { return manager->HotReloadRouting(); };
  a.openLogsFolder = [manager] { manager->OpenLogsFolder(); };
  a.endSessionCleanup = [manager] {
    FastDisableProxyOnShutdown();
    DisableKillSwitchIsolation();
    manager->FastKillXrayProcessOnly();
  };
  a.onSystemSuspend = [manager] { manager->OnSystemSuspend(); };
  a.triggerResumeRecovery = [manager](const std::string& reason) { manager->TriggerResumeRecovery(reason); };
  a.subscriptionUrl = [manager] {
    std::lock_guard lock(manager->mu);
    return manager->settings.SubURL;
  };
  a.storeSubscriptionUrl = [manager](const std::string& url) {
    std::lock_guard lock(manager->mu);
    manager->settings.SubURL = url;
    manager->saveSettings();
  };
  a.fetchServers = [manager]() -> Result<void> {
    auto fetched = manager->FetchServers();
    if (!fetched) return std::unexpected(fetched.error());
    return {};
  };
  return a;
}

Hwnd CreateMessageBrokerWindow() {
  if (const Hwnd existing = brokerWindowHandle.load(); existing != 0 && platform::isWindow(existing)) return existing;
  const std::uint32_t taskbarCreated = platform::registerWindowMessage(kTaskbarCreatedName);
  taskbarCreatedMsg.store(taskbarCreated);
  // Never shown, never activated, no taskbar button: no style, only the extended ones.
  const Hwnd hwnd = platform::createWindow(kBrokerClassName, kBrokerWindowTitle, brokerWndProc, 0, 0, 0, 0,
                                           {0, kBrokerExStyle});
  if (hwnd == 0) {
    logf("CreateMessageBrokerWindow: creating the broker window (ex-style 0x%x) failed: %s", kBrokerExStyle,
         platform::lastErrorText().c_str());
    return 0;
  }
  for (const std::uint32_t message : {taskbarCreated, kWmAppWakeInstance, kWmAppReqShow, kWmAppReqHide,
                                      platform::kWmCopydata}) {
    if (message != 0) platform::changeWindowMessageFilter(hwnd, message, platform::kMsgfltAllow);
  }
  brokerWindowHandle.store(hwnd);
  if (!platform::registerSuspendResumeNotification(hwnd)) {
    logLine("CreateMessageBrokerWindow: suspend/resume notifications are not available");
  }
  for (const auto& key : kHotKeys) {
    if (!platform::registerHotKey(hwnd, key.id, key.modifiers, kHotKeyVirtualKey)) {
      logf("CreateMessageBrokerWindow: hot key 0x%x is taken by another program", key.id);
    }
  }
  return hwnd;
}

// Must run before the first window is created, as Windows fixes the DPI awareness by then. The
// older call is tried only when the per-monitor one fails; neither failure stops the start.
void InitWindowsAppIdentity() {
  if (!platform::setProcessDpiAwarenessPerMonitorV2() && !platform::setProcessDpiAware()) {
    logLine("InitWindowsAppIdentity: the DPI awareness could not be set; Windows scales the window");
  }
  if (!platform::setCurrentProcessAppUserModelId(kAppUserModelId)) {
    logf("InitWindowsAppIdentity: the application id could not be set: %s", platform::lastErrorText().c_str());
  }
}

void applyDarkTitlebar(Hwnd hwnd) {
  // Windows before 11 refuses the caption colours and keeps its own: nothing to report.
  platform::setWindowAttribute(hwnd, platform::kDwmaUseImmersiveDarkMode, 1);
  platform::setWindowAttribute(hwnd, platform::kDwmaCaptionColor, kDarkCaptionColor);
  platform::setWindowAttribute(hwnd, platform::kDwmaTextColor, kCaptionTextColor);
  static const platform::Handle darkBackgroundBrush = platform::createSolidBrush(kDarkBackgroundColor);
  if (darkBackgroundBrush != 0) platform::setClassBackgroundBrush(hwnd, darkBackgroundBrush);
}

// Tries the icon resources in order, then app.ico beside the program, and returns 0 if none is
// found. The error-code form of exists keeps an unreadable path from throwing.
platform::Handle loadMainWindowIcon(const std::filesystem::path& programDir) {
  for (const int resource : {kMainIconResource, kFallbackIconResource}) {
    if (const platform::Handle icon = platform::loadProgramIcon(resource); icon != 0) return icon;
  }
  const std::filesystem::path iconFile = programDir / "app.ico";
  std::error_code ec;
  if (!std::filesystem::exists(iconFile, ec)) return 0;
  return platform::loadIconFromFile(iconFile, kIconFileSize);
}

void SetupWindowIconAndTray(Hwnd mainWindow, BrokerActions brokerActions) {
  {
    std::unique_lock lock(webViewMu);
    mainWindowHandle.store(mainWindow);
  }
  // Installed before the broker window exists, so its first message already finds the callbacks.
  SetTrayManager(std::move(brokerActions));
  platform::Handle icon = 0;
  if (mainWindow != 0) {
    applyDarkTitlebar(mainWindow);
    CenterWindow(mainWindow, kMainWindowWidth, kMainWindowHeight);
    auto program = platform::programPath();
    if (program) icon = loadMainWindowIcon(program->parent_path());
  }
  if (icon != 0) {
    platform::sendMessage(mainWindow, platform::kWmSeticon, platform::kIconBig, static_cast<platform::LParam>(icon));
    platform::sendMessage(mainWindow, platform::kWmSeticon, platform::kIconSmall, static_cast<platform::LParam>(icon));
  }
  const Hwnd broker = CreateMessageBrokerWindow();
  // Without a broker there is no window to receive the icon's clicks, so no icon is added; the
  // main window is already set up and keeps working.
  if (broker == 0) return;
  platform::NotifyIconData record;
  record.owner = broker;
  record.icon = icon;
  record.id = kTrayIconId;
  record.flags = platform::kNifMessage | platform::kNifIcon | platform::kNifTip | platform::kNifInfo;
  record.callbackMessage = kWmTrayIcon;
  record.tip = std::string(kTrayTip);
  if (!platform::shellNotifyIcon(platform::TrayAction::Add, record)) {
    logf("SetupWindowIconAndTray: adding the tray icon failed (running without tray): %s",
         platform::lastErrorText().c_str());
    return;
  }
  std::lock_guard lock(trayMu);
  trayIconData = std::move(record);
}

// --- the window procedure ---

LResult brokerWndProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  // Tested outside the switch because the number is known only at run time. The test for 0
  // matters: before registration the stored value is 0, which is also WM_NULL, the message
  // showTrayContextMenu posts.
  if (message != 0 && message == taskbarCreatedMsg.load()) {
    onTaskbarCreated();
    return 0;
  }
  switch (message) {
    case platform::kWmDestroy:
      onDestroy(hwnd);
      return 0;
    case platform::kWmClose:
      logLine("brokerWndProc: WM_CLOSE received on broker, triggering graceful exit");
      TriggerGracefulAppExit();
      return 0;
    case platform::kWmQueryEndSession:
      // Agrees to the end of the session without releasing anything, since another program may
      // still refuse it; the cleanup waits for WM_ENDSESSION.
      return 1;
    case platform::kWmEndSession:
      onEndSession(wParam);
      return 0;
    case platform::kWmCopydata:
      return onCopyData(lParam);
    case platform::kWmTimer:
      onPendingHide(hwnd, wParam);
      return 0;
    case platform::kWmPowerBroadcast:
      onPowerBroadcast(wParam);
      return 1;
    case platform::kWmHotkey:
      if (!isBrokerHotKey(wParam)) break;
      ToggleVpnFromHotkey();
      return 0;
    case kWmTrayIcon:
      onTrayIcon(hwnd, lParam);
      return 0;
    case kWmAppReqHide:
      // Starts or restarts the delay: a repeated request for the same window resets its timer
      // instead of adding a second one.
      platform::setTimer(hwnd, wParam, static_cast<std::uint32_t>(currentTimings().hideDelay.count()));
      return 0;
    case kWmAppReqShow:
      onShowRequest(hwnd, wParam);
      return 0;
    case kWmAppWakeInstance:
      onWakeInstance();
      return 0;
    default:
      break;
  }
  return platform::defWindowProc(hwnd, message, wParam, lParam);
}

// --- the tray icon ---

bool trayIconShown() { return copyTrayRecord().has_value(); }

void ShowTrayNotification(std::string_view title, std::string_view message, bool error) {
  auto record = copyTrayRecord();
  if (!record) return;
  // Limits the change to the balloon, so icon, tip and callback stay as they are. The edit is made
  // on a copy; the stored record keeps the full flags that onTaskbarCreated needs.
  record->flags = platform::kNifInfo;
  record->infoFlags = error ? platform::kNiifError : platform::kNiifInfo;
  // The shell's text fields have a fixed size counted in UTF-16 units, so neither bytes nor
  // characters would be the right measure.
  record->infoTitle = platform::cutToUtf16Units(title, platform::kTrayInfoTitleMax);
  record->info = platform::cutToUtf16Units(message, platform::kTrayInfoMax);
  if (!platform::shellNotifyIcon(platform::TrayAction::Modify, *record)) {
    logf("ShowTrayNotification: the balloon \"%.*s\" was not shown", static_cast<int>(title.size()), title.data());
  }
}

void RemoveTrayIcon() {
  std::optional<platform::NotifyIconData> record;
  {
    std::lock_guard lock(trayMu);
    // Takes the record and empties it in one step, so of several callers during the exit only one
    // deletes the icon, and later balloons find no record and do nothing.
    record = std::exchange(trayIconData, std::nullopt);
  }
  if (record) platform::shellNotifyIcon(platform::TrayAction::Delete, *record);
}

std::vector<TrayMenuItem> trayMenuItems(bool connected, std::string_view routingMode) {
  using platform::kMfChecked;
  using platform::kMfGrayed;
  using platform::kMfSeparator;
  using platform::kMfString;
  // An unset mode counts as smart. "" checks the smart line, kRoutingGlobal the global one, and an
  // unknown value leaves both unchecked.
  const bool smart = routingMode.empty() || routingMode == kRoutingSmart;
  const bool global = routingMode == kRoutingGlobal;
  return {
      {kTrayCmdVersion, "Tavrix VPN v" + std::string(kAppVersion), kMfGrayed},
      {kTrayCmdStatus, connected ? "Статус: Подключено" : "Статус: Отключено", kMfGrayed},
      {0, "", kMfSeparator},
      {kTrayCmdToggle, connected ? "Отключить VPN" : "Подключить VPN", kMfString},
      {0, "", kMfSeparator},
      {kTrayCmdSmartMode, "Режим: Умный (РФ напрямую)", smart ? kMfChecked : kMfString},
      {kTrayCmdGlobalMode, "Режим: Полный VPN (Все сайты)", global ? kMfChecked : kMfString},
      {0, "", kMfSeparator},
      {kTrayCmdOpenWindow, "Открыть окно", kMfString},
      {kTrayCmdOpenLogs, "Открыть папку с логами", kMfString},
      {0, "", kMfSeparator},
      {kTrayCmdExit, "Выход (Полностью остановить)", kMfString},
  };
}

void showTrayContextMenu(Hwnd broker) {
  const platform::Handle menu = platform::createPopupMenu();
  if (menu == 0) return;
  bool connected = false;
  std::string mode;
  if (auto a = actions()) {
    connected = connectionRunning(*a);
    mode = routingModeOf(*a);
  }
  for (const auto& item : trayMenuItems(connected, mode)) platform::appendMenu(menu, item.flags, item.id, item.text);
  int x = 0;
  int y = 0;
  platform::getCursorPos(x, y);
  // Without the broker in the foreground, a click outside the menu would not close it. The empty
  // message posted afterwards belongs to the same known Windows rule and lets the next menu open
  // properly.
  platform::setForegroundWindow(broker);
  const std::uintptr_t command =
      platform::trackPopupMenu(menu, platform::kTpmReturnCmd | platform::kTpmRightButton, x, y, broker);
  platform::postMessage(broker, platform::kWmNull, 0, 0);
  // With the return-command flag the choice comes back as a value instead of a message. It is 0
  // when the menu was dismissed, which handleTrayCommand ignores.
  handleTrayCommand(command);
  platform::destroyMenu(menu);
}

void handleTrayCommand(std::uintptr_t command) {
  auto a = actions();
  if (!a) return;
  switch (command) {
    case kTrayCmdToggle:
      // The callbacks are copied into the task, because `a` is gone when this function returns and
      // the task may still be running.
      brokerTasks().go("trayToggle", [a = *a] { toggleConnection(a); });
      break;
    case kTrayCmdSmartMode:
      brokerTasks().go("traySmartMode", [a = *a] { chooseRoutingMode(a, kRoutingSmart); });
      break;
    case kTrayCmdGlobalMode:
      brokerTasks().go("trayGlobalMode", [a = *a] { chooseRoutingMode(a, kRoutingGlobal); });
      break;
    case kTrayCmdOpenWindow:
      if (const Hwnd main = mainWindowHandle.load(); main != 0) SafeShowWindow(main);
      break;
    case kTrayCmdOpenLogs:
      if (a->openLogsFolder) brokerTasks().go("trayOpenLogs", a->openLogsFolder);
      break;
    case kTrayCmdExit:
      TriggerGracefulAppExit();
      break;
    default:
      break;
  }
}

void ToggleVpnFromHotkey() {
  if (auto a = actions()) brokerTasks().go("toggleVpnTask", [a = *a] { toggleVpnTask(a); });
}

void StopConnectionForExit(const std::function<void()>& stop) {
  std::lock_guard lock(exitStopMu);
  if (exitStopRan) return;
  exitStopRan = true;
  if (stop) stop();
}

void TriggerGracefulAppExit() {
  logLine("TriggerGracefulAppExit: initiated app shutdown");
  if (appExiting.exchange(true)) return;
  // The bound comes first: everything below, the connection's stop included, runs inside it.
  startHardExitWatchdog();
  RemoveTrayIcon();
  if (auto a = actions(); a && a->stop) {
    brokerTasks().go("gracefulExitStop", [stop = a->stop] { StopConnectionForExit(stop); });
  }
  const Hwnd broker = brokerWindowHandle.load();
  endMessageLoops(broker);
  destroyBroker(broker);
}

// --- deep links ---

namespace {

void dispatchToMainView(const std::string& script) { evaluateOnViewThread(GetGlobalWebView(), script); }

void showMainWindow() {
  if (const Hwnd main = mainWindowHandle.load(); main != 0) SafeShowWindow(main);
}

}  // namespace

void handleReceivedDeepLink(std::string_view link) {
  const std::string url = NormalizeSubURL(link);
  if (url.empty() || !isSafeSubscriptionURL(url)) {
    logLine("handleReceivedDeepLink: an empty or unsafe link was dropped");
    return;
  }
  const std::string urlJson = toPageJson(Json(url));
  if (auto a = actions()) {
    const std::string stored = storedSubscriptionUrl(*a);
    if (replacesStoredKey(stored, url)) {
      logLine("handleReceivedDeepLink: another key is stored; the page asks the user");
      dispatchToMainView(pageEventScript(PageEvent::DeepLinkConfirmationRequired, {urlJson}));
      showMainWindow();
      return;
    }
    if (a->storeSubscriptionUrl) a->storeSubscriptionUrl(url);
    logLine("handleReceivedDeepLink: the link's key is stored");
    if (a->fetchServers) {
      brokerTasks().go("deepLinkFetchServers", [fetch = a->fetchServers] {
        if (auto fetched = fetch()) {
          dispatchToMainView(pageEventScript(PageEvent::SubscriptionUpdated));
        } else {
          logf("handleReceivedDeepLink: downloading the servers failed: %s", fetched.error().message.c_str());
        }
      });
    }
  }
  dispatchToMainView(pageEventScript(PageEvent::DeepLinkReceived, {urlJson}));
  showMainWindow();
}

void waitBrokerTasksForTests() { brokerTasks().join(); }

void resetBrokerForTests() {
  brokerTasks().join();
  if (const Hwnd broker = brokerWindowHandle.exchange(0); broker != 0 && platform::isWindow(broker)) {
    platform::destroyWindow(broker);
  }
  {
    std::lock_guard lock(trayMu);
    trayIconData.reset();
  }
  SetTrayManager(std::nullopt);
  SetBrokerTimings({});
  SetHardExitAction(nullptr);
  {
    std::lock_guard lock(exitStopMu);
    exitStopRan = false;
  }
  appExiting.store(false);
}

}  // namespace tavrix
