#pragma once
// The broker window: a hidden window of the UI thread that receives what the desktop sends the
// program besides the main window's own messages (deep links and wake-ups of second instances,
// power and session-end broadcasts, hot keys, the tray icon's mouse events, Explorer's restart,
// deferred hiding of windows); the tray icon with its balloons and menu; the graceful exit with
// its hard deadline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace tavrix {

class XrayManager;

inline constexpr std::string_view kBrokerClassName = "TavrixBrokerClass";
inline constexpr std::string_view kBrokerWindowTitle = "TavrixIPC";
inline constexpr std::string_view kTaskbarCreatedName = "TaskbarCreated";

// The broker's protocol; every one of these may come from another process.
inline constexpr std::uint32_t kWmAppReqShow = platform::kWmApp + 51;
inline constexpr std::uint32_t kWmAppWakeInstance = platform::kWmApp + 55;
inline constexpr std::uint32_t kWmTrayIcon = platform::kWmUser + 101;
inline constexpr std::uintptr_t kDeepLinkCopyDataTag = 0x54415644;  // "TAVD"
inline constexpr std::size_t kMaxCopyDataDeepLink = 4096;           // bytes

inline constexpr std::uint32_t kTrayIconId = 1001;
inline constexpr std::string_view kTrayTip = "Tavrix VPN";

// The tray menu's commands, in the order of the menu.
enum TrayCommand : std::uintptr_t {
  kTrayCmdVersion = 2001,
  kTrayCmdStatus = 2002,
  kTrayCmdToggle = 2003,
  kTrayCmdSmartMode = 2004,
  kTrayCmdGlobalMode = 2005,
  kTrayCmdOpenWindow = 2006,
  kTrayCmdOpenLogs = 2007,
  kTrayCmdExit = 2008,
};

// The global hot keys, both toggling the connection (virtual key U, no auto-repeat).
inline constexpr int kHotKeyCtrlShiftU = 0x5441;
inline constexpr int kHotKeyWinAltU = 0x5442;
inline constexpr std::uint32_t kHotKeyVirtualKey = 0x55;

// What the broker does with the connection and the settings. The boot builds it from the manager
// (brokerActionsFor); tests give their own. An unset member does nothing (or answers false/empty).
struct BrokerActions {
  std::function<bool()> isRunning;
  std::function<Result<void>()> startSelected;  // Start with the SelectedServer setting
  std::function<void()> stop;                   // stopInternal with the kill switch released
  // Stops a running connection or starts the selected server, decided in the connection's own
  // order (XrayManager::ToggleConnection): true when it stopped one. Empty: isRunning decides
  // between stop and startSelected.
  std::function<std::pair<bool, Result<void>>()> toggle;
  std::function<std::string()> routingMode;
  std::function<void(const std::string& mode)> saveRoutingMode;
  std::function<Result<void>()> hotReloadRouting;
  std::function<void()> openLogsFolder;
  // The session really ends: proxy off, isolation off, the core killed, all before answering.
  std::function<void()> endSessionCleanup;
  std::function<void()> onSystemSuspend;
  std::function<void(const std::string& reason)> triggerResumeRecovery;
  // The subscription key: read, store (and save), download its servers.
  std::function<std::string()> subscriptionUrl;
  std::function<void(const std::string& url)> storeSubscriptionUrl;
  std::function<Result<void>()> fetchServers;
};
BrokerActions brokerActionsFor(const std::shared_ptr<XrayManager>& manager);

// Delays of the broker; tests shorten them.
struct BrokerTimings {
  std::chrono::milliseconds hideDelay{20};     // WM_APP_REQ_HIDE until the window is hidden
  std::chrono::milliseconds hardExit{2500};    // graceful exit until the process is ended
};
void SetBrokerTimings(const BrokerTimings& timings);
// What ends the process when the graceful exit's deadline passes (platform::exitProcess by
// default); tests record it instead.
void SetHardExitAction(std::function<void(int exitCode)> action);

// --- process globals ---
extern std::atomic<platform::Hwnd> brokerWindowHandle;
extern std::atomic<std::uint32_t> taskbarCreatedMsg;

// The broker's actions (the tray manager); set by SetupWindowIconAndTray. Empty actions: the
// menu, hot keys and power broadcasts do nothing with the connection.
void SetTrayManager(std::optional<BrokerActions> actions);

// The process's identity for the desktop, before any window: per-monitor DPI awareness (else the
// older system-wide awareness) and the application user-model id "Tavrix.VPN.Client".
inline constexpr std::string_view kAppUserModelId = "Tavrix.VPN.Client";
void InitWindowsAppIdentity();

// Dark title bar (#0E111A caption, white text) and a dark class background (#090B10) for a client window.
inline constexpr std::uint32_t kDarkCaptionColor = 0x001A110E;  // Windows colours are 0x00BBGGRR
inline constexpr std::uint32_t kDarkBackgroundColor = 0x00100B09;
inline constexpr std::uint32_t kCaptionTextColor = 0x00FFFFFF;
void applyDarkTitlebar(platform::Hwnd hwnd);

// The main window's icon: the program's icon resource 2, else 1, else "app.ico" in the program's
// folder (32 x 32); 0 when there is none.
inline constexpr int kMainIconResource = 2;
inline constexpr int kFallbackIconResource = 1;
inline constexpr int kIconFileSize = 32;
platform::Handle loadMainWindowIcon(const std::filesystem::path& programDir);

// Stores the main window, darkens and centres it (1020 x 660), sets its icon, creates the broker
// window and adds the tray icon.
inline constexpr int kMainWindowWidth = 1020;
inline constexpr int kMainWindowHeight = 660;
void SetupWindowIconAndTray(platform::Hwnd mainWindow, BrokerActions actions);
// The broker window of the calling thread (created once); 0 on failure.
platform::Hwnd CreateMessageBrokerWindow();
platform::LResult brokerWndProc(platform::Hwnd hwnd, std::uint32_t message, platform::WParam wParam,
                                platform::LParam lParam);

// A balloon of the tray icon; nothing without an icon.
void ShowTrayNotification(std::string_view title, std::string_view message, bool error = false);
void RemoveTrayIcon();
// Whether a tray icon is shown (an added record is kept).
bool trayIconShown();

// The tray menu's items for a connection state and routing mode, as appended to the menu.
struct TrayMenuItem {
  std::uintptr_t id = 0;  // 0: separator
  std::string text;
  std::uint32_t flags = 0;
};
std::vector<TrayMenuItem> trayMenuItems(bool connected, std::string_view routingMode);
void showTrayContextMenu(platform::Hwnd broker);
void handleTrayCommand(std::uintptr_t command);
void ToggleVpnFromHotkey();

// Ends the application: the first call proceeds, later ones return at once. The process is ended
// BrokerTimings::hardExit after the first call whatever the rest of the shutdown is doing.
void TriggerGracefulAppExit();
// The connection's stop on the way out (the exit, the boot's end, a termination notice): the first
// call runs `stop`, a later one waits until that has ended and runs nothing, so the session's proxy
// and kill-switch clean-up run once.
void StopConnectionForExit(const std::function<void()>& stop);

// A deep link from a second instance (already trimmed, beginning with "tavrix://").
void handleReceivedDeepLink(std::string_view link);

// Waits for the broker's background tasks that were started so far (tests only).
void waitBrokerTasksForTests();
// Forgets the broker's state (tests only): handle, icon record, actions, exit flag.
void resetBrokerForTests();

}  // namespace tavrix
