#include "shell/boot.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/app_version.h"
#include "common/json.h"
#include "common/log.h"
#include "common/task.h"
#include "common/text.h"
#include "connection/connection_state.h"
#include "manager/core_process.h"
#include "manager/stray_cores.h"
#include "model/app_dirs.h"
#include "net/service_endpoints.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "shell/new_manager.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/webview.h"
#include "profile/build_profile.h"
#include "shell/backend_api.h"
#include "shell/boot_log.h"
#include "shell/crash_trap.h"
#include "shell/elevation.h"
#include "shell/launch_args.h"
#include "shell/process_state.h"
#include "shell/routing_window.h"
#include "shell/rtss.h"
#include "shell/single_instance.h"
#include "shell/startup_tasks.h"
#include "shell/tray_broker.h"
#include "shell/webview_host.h"
#include "subscription/sub_url.h"
#include "update/update_files.h"
#include "web/web_assets.h"
#include "winnet/autostart.h"
#include "winnet/dns_leak.h"
#include "winnet/physical_route.h"
#include "winnet/system_proxy.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitBootFailure = 1;

// How long the way out waits for the routing window's thread to end.
constexpr auto kRoutingWindowExitWait = 1500ms;

constexpr const char* kWebViewMissingCaption = "Tavrix VPN - Ошибка запуска";
constexpr const char* kWebViewMissingText =
    "Для работы приложения требуется Microsoft Edge WebView2 Runtime.\nПожалуйста, установите WebView2 с "
    "официального сайта Microsoft.";

constexpr const char* kElevationCaption = "Tavrix VPN — Требуются права Администратора";
constexpr const char* kElevationText =
    "Для полноценной работы Tavrix VPN требуются права Администратора (для управления драйвером Wintun, "
    "защитой от утечек DNS и настройки сетевых маршрутов).\n\nПожалуйста, подтвердите запрос UAC или "
    "запустите приложение от имени Администратора.";

// Closes the single-instance mutex on every way out of the boot, unless it was closed already.
class SingleInstanceGuard {
 public:
  ~SingleInstanceGuard() { ReleaseSingleInstanceMutex(singleInstanceMutex.load()); }
};

MutexAcquisition acquireWithRetries(bool elevated) {
  const int attempts = elevated ? 30 : 1;
  for (int i = 0; i < attempts; ++i) {
    auto acquired = AcquireSingleInstanceMutex();
    if (acquired.acquired) return acquired;
    if (i + 1 < attempts) std::this_thread::sleep_for(100ms);
  }
  return {};
}

// A primary instance runs: hand it our deep link and bring it forward. Returns true when this
// process became the primary after all (the other instance was gone).
bool resolveSecondaryInstance(const fs::path& appDir, const LaunchArgs& args) {
  if (!args.deepLinks.empty()) {
    const std::string& link = args.deepLinks.front();
    if (SendDeepLinkToExistingInstance(link)) return false;
    storePendingDeepLink(appDir, link);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(500ms);
    if (RestoreExistingInstance()) return false;
  }
  return AcquireSingleInstanceMutex().acquired;
}

constexpr std::uint64_t kSoftMemoryLimit = 512ull << 20;

void prepareProcessEnvironment() {
  if (Result<void> limited = platform::setSoftMemoryLimit(kSoftMemoryLimit); !limited) {
    logf("Boot: no soft memory limit: %s", limited.error().message.c_str());
  }
  // The proxy core's runtime prints every thread's stack when it crashes.
  platform::setEnv("GOTRACEBACK", "all");
  // The browser control's background before the page paints.
  platform::setEnv("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", "FF090B10");
}

// A message box of the boot, with its text and its outcome in the boot log: a box that was closed
// unread, or that could not be shown at all (no desktop in the session), still leaves a trace of
// what the user was told.
void showBootMessage(std::string_view text, std::string_view caption, std::uint32_t style) {
  std::string oneLine(text);
  std::ranges::replace(oneLine, '\n', ' ');
  logf("Boot: message box \"%.*s\" (style 0x%x): %s", static_cast<int>(caption.size()), caption.data(), style,
       oneLine.c_str());
  const int button = platform::messageBox(0, text, caption, style);
  if (button <= 0) {  // 0 from MessageBoxW itself, -1 from the dialog it could not create
    logf("Boot: message box could not be shown (result %d): %s", button, platform::lastErrorText().c_str());
  } else {
    logf("Boot: message box closed (button %d)", button);
  }
}

// Returns false when this process must end (it handed over to its elevated copy or the user
// refused elevation).
bool ensureElevated() {
  if (platform::isUserAnAdmin()) return true;
  logLine("Boot: Process is non-elevated. Requesting UAC elevation restart...");
  ReleaseSingleInstanceMutex(singleInstanceMutex.load());
  auto restarted = RestartAsAdmin();
  if (restarted) {
    logLine("Boot: Elevated child process spawned successfully; exiting non-elevated instance.");
    return false;
  }
  logLine("Boot: RestartAsAdmin failed or cancelled by user.");
  showBootMessage(kElevationText, kElevationCaption, platform::kMbOk | platform::kMbIconWarning);
  return false;
}

void deleteUpdateLeftovers(const fs::path& exeDir) {
  std::vector<fs::path> leftovers{exeDir / "xray.exe.old", platform::tempFolder() / "Tavrix-VPN-Setup.exe",
                                  platform::tempFolder() / "tavrix_update.zip"};
  if (auto program = platform::programPath()) leftovers.push_back(platform::withSuffix(*program, ".old"));
  for (const auto& file : leftovers) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

// Takes the last acceptable deep link of the command line by the pending-link rules: a first key
// is stored, another key than the stored one waits for the user's yes on the page.
void applyCommandLineDeepLinks(XrayManager& manager, const fs::path& appDir, const std::vector<std::string>& deepLinks) {
  const auto last = std::find_if(deepLinks.rbegin(), deepLinks.rend(), [](const std::string& link) {
    const std::string url = NormalizeSubURL(link);
    return !url.empty() && isSafeSubscriptionURL(url);
  });
  if (last == deepLinks.rend()) return;
  if (storePendingDeepLink(appDir, *last)) pickUpPendingDeepLink(manager, appDir);
}

// The "--connect" developer switch: connects to the best server as soon as the client is up and
// tells the page how it went.
void connectAtStart(const std::shared_ptr<XrayManager>& manager) {
  goTask("connectAtStart", [manager] {
    auto started = manager->Start(-1);
    if (started) {
      logLine("Boot: connected at start (--connect).");
      notifyConnectionStateChange(connectedState());
    } else {
      logf("Boot: connecting at start (--connect) failed: %s", started.error().message.c_str());
      notifyConnectionStateChange(disconnectedState(started.error().message));
    }
  });
}

void closeRoutingWindowOnExit() {
  appExiting.store(true);
  CloseRoutingWindowOnExit(kRoutingWindowExitWait);
}

void wireShellHooks(const std::shared_ptr<XrayManager>& manager) {
  ShellHooks hooks;
  hooks.minimizeToTray = [manager] { return manager->GetSettings().MinimizeToTray; };
  hooks.gracefulExit = TriggerGracefulAppExit;
  hooks.notify = [](const std::string& title, const std::string& text) { ShowTrayNotification(title, text); };
  hooks.brokerWindow = [] { return brokerWindowHandle.load(); };
  SetShellHooks(std::move(hooks));
}

// The service's links the page's buttons open, from the build's profile.
std::string pageLinksScript() {
  const BuildProfile& profile = buildProfile();
  const Json links{{"serviceSite", profile.serviceSiteUrl},
                   {"serviceHost", profile.serviceHost},
                   {"subscriptionBot", profile.subscriptionBotUrl},
                   {"supportBot", profile.supportBotUrl}};
  return "window.__tavrixLinks = " + toPageJson(links) + ";";
}

std::shared_ptr<platform::WebView> createMainView(const fs::path& appDir) {
  return createClientWebView(appDir / "webview_data", {kAppWindowTitle, kMainWindowWidth, kMainWindowHeight});
}

// Creates the view; a failed first attempt is retried once after clearing what a crashed
// browser may have left behind.
std::shared_ptr<platform::WebView> createMainViewWithRetry(const fs::path& appDir) {
  if (auto view = createMainView(appDir)) return view;
  logLine("WARN: Initial WebView2 creation failed. Purging stale webview_data and retrying...");
  KillAllOrphanWebView2();
  std::this_thread::sleep_for(150ms);
  cleanStaleWebViewLocks(appDir);
  (void)platform::deleteTree(appDir / "webview_data");
  std::this_thread::sleep_for(100ms);
  return createMainView(appDir);
}

void showOrHideAtBoot(platform::Hwnd hwnd) {
  if (launchedFromAutostart.load() || launchedMinimized.load()) {
    SafeHideWindow(hwnd);
    return;
  }
  mainWindowShownAtBoot.store(true);
  ForceWindowToForeground(hwnd);
  logf("Boot: Synchronously showed main window (HWND=0x%llx)", static_cast<unsigned long long>(hwnd));
}

// The main window from creation to the end of its message loop, and the view's destruction.
void runMainWindow(const fs::path& appDir, const std::shared_ptr<XrayManager>& manager) {
  cleanStaleWebViewLocks(appDir);
  std::error_code ec;
  fs::create_directories(appDir / "webview_data", ec);
  auto view = createMainViewWithRetry(appDir);
  if (!view) {
    logLine("FATAL: WebView2 runtime unavailable or creation failed after purge.");
    showBootMessage(kWebViewMissingText, kWebViewMissingCaption, platform::kMbOk | platform::kMbIconError);
    return;
  }
  logLine("Boot: WebView2 initialized successfully.");
  const platform::Hwnd hwnd = view->window();
  logf("Boot: Step 1 - HardenWebViewWindow (HWND=0x%llx)", static_cast<unsigned long long>(hwnd));
  HardenWebViewWindow(hwnd, false);
  logLine("Boot: Step 2 - w.Init (TSFGuardInitJS)");
  view->addInitScript(shortcutGuardScript());
  view->addInitScript(pageLinksScript());
  logLine("Boot: Step 3 - ApplyWebViewDarkTheme");
  logLine("Boot: Step 4 - SetGlobalWebView");
  SetGlobalWebView(view);
  logLine("Boot: Step 5 - SetupWindowIconAndTray");
  SetupWindowIconAndTray(hwnd, brokerActionsFor(manager));
  logLine("Boot: Step 6 - StartWebViewLifecycleWatchdog");
  StartWebViewLifecycleWatchdog();
  watchPendingDeepLink(manager, appDir);
  showOrHideAtBoot(hwnd);
  startAutoConnect(manager, defaultAutoConnectOptions());
  BindBackendAPI(*view, BackendAPI::create(manager));
  logLine("Boot: Step 7 - w.SetHtml(htmlContent)...");
  view->setHtml(web::asset("main.html"));
  logLine("Boot: Step 8 - RunSafeWebViewLoop(w) entering message loop...");
  RunSafeWebViewLoop(view);
  logLine("Boot: RunSafeWebViewLoop(w) exited, main() finishing.");

  closeRoutingWindowOnExit();
  logLine("Defer: RemoveTrayIcon running...");
  RemoveTrayIcon();
  logLine("Defer: w.Destroy() running...");
  SetGlobalWebView(nullptr);
  view->destroy();
  logLine("Defer: w.Destroy() completed.");
}

int runBoot(const fs::path& appDir, const std::vector<std::string>& argv) {
  InstallNativeCrashTrap(appDir);
  logf("=== Tavrix VPN v%s Boot (PID: %u, Args: %s) ===", currentAppVersion().text.c_str(),
       platform::currentProcessId(), formatArgsForLog(argv).c_str());

  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  const LaunchArgs launch = parseLaunchArgs(args);
  if (launch.supervisorPid) {
    logf("Boot: update supervisor for PID %s.", launch.supervisorPid->c_str());
    runUpdateSupervisor(*launch.supervisorPid);
    return kExitOk;
  }

  if (!acquireWithRetries(launch.elevated).acquired && !resolveSecondaryInstance(appDir, launch)) {
    return kExitOk;
  }
  SingleInstanceGuard mutexGuard;
  logLine("Boot: Acquired primary single-instance mutex.");
  logLine("Boot: Purging orphan WebView2 processes and stale locks...");
  InitTSFProtectionAndWebViewEnv();
  CleanupStaleSystemProxyOnBoot();
  prepareProcessEnvironment();
  ProtectAgainstRTSSConflict();
  launchedFromAutostart.store(launch.autostart);
  launchedMinimized.store(launch.minimized);

  if (!ensureElevated()) return kExitOk;
  logLine("Boot: Running elevated as Administrator.");
  runElevatedCleanup(appDir);
  const fs::path exeDir = executableDir(appDir);
  deleteUpdateLeftovers(exeDir);
  if (ApplyPendingStagedUpdate(exeDir, appDir)) logLine("Boot: Applied a staged update before start.");

  // The client's own requests (subscription, core files, updates) leave through the physical
  // interface, never through the tunnel.
  setPhysicalInterfaceBinder(&bindSocketToPhysicalInterface);
  auto manager = NewXrayManager(ManagerTasks::Start);
  StartS0ixStandbyWatchdog(manager);
  goTask("EnsureAutoStartHealth", [wanted = manager->GetSettings().AutoStart] { EnsureAutoStartHealth(wanted); });
  applyCommandLineDeepLinks(*manager, appDir, launch.deepLinks);
  platform::installTerminationNotifications();
  handleTerminationSignal(manager);
  refreshSubscriptionPeriodically(manager);
  InitWindowsAppIdentity();
  wireShellHooks(manager);
  if (launch.connect) connectAtStart(manager);
  runMainWindow(appDir, manager);
  StopConnectionForExit([&manager] { manager->stopInternal(false); });
  return kExitOk;
}

int reportBootPanic(const std::string& failure) {
  const fs::path crashLog = GetSafeAppDir() / "boot_crash.log";
  const std::string version(kAppVersion);
  (void)platform::writeFile(crashLog, strf("FATAL BOOT PANIC (v%s):\n%s\n\nStack:\n%s", version.c_str(), failure.c_str(),
                                 platform::currentStackTrace().c_str()));
  logf("FATAL BOOT PANIC (v%s): %s", version.c_str(), failure.c_str());
  showBootMessage(strf("Критическая ошибка запуска Tavrix VPN v%s:\n\n%s\n\nПодробности записаны в:\n%s",
                       version.c_str(), failure.c_str(), utf8Text(crashLog).c_str()),
                  "Tavrix VPN — Ошибка запуска", platform::kMbOk | platform::kMbIconError);
  return kExitBootFailure;
}

}  // namespace

void runElevatedCleanup(const fs::path& appDir) {
  RegisterDeepLink();
  CleanHangingProxyFast();
  KillZombieXray({});
  // A run that ended between writing the core's document and its wipe left the user's id in it.
  wipeCoreConfigFile(appDir);
  PurgeOrphanTunRoutes();
  // A run killed in TUN mode left its routes, rules and interface settings behind.
  RecoverTunEnvironmentAfterCrash();
  HardenWindowsDnsAndSuppressLeaks();
  // The rest of the repair may take seconds; the boot goes on beside it.
  goTask("CleanHangingProxyBackground", CleanHangingProxyBackground);
}

int guardBootPanic(const std::function<int()>& boot) {
  try {
    return boot();
  } catch (const std::exception& e) {
    return reportBootPanic(e.what());
  } catch (...) {
    return reportBootPanic("unknown exception");
  }
}

int bootMain(std::vector<std::string> argv) {
  setProcessArguments(argv);
  return guardBootPanic([&] {
    // First of all: the current folder becomes the user-writable application folder below, and
    // the elevated client must never load or find programs there.
    const Result<void> searchesHardened = platform::keepCurrentFolderOutOfSearches();
    platform::setErrorMode(3);
    const fs::path appDir = EnsureSafeEnvironment();
    std::error_code ec;
    fs::current_path(appDir, ec);
    if (std::FILE* log = openBootLog(appDir)) {
      setLogFile(log);
      platform::installFatalCrashReporter(logFileDescriptor());
    }
    if (!searchesHardened) logf("Boot: %s", searchesHardened.error().message.c_str());
    return runBoot(appDir, argv);
  });
}

}  // namespace tavrix
