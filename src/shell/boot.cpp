#include "shell/boot.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "manager/app_dirs.h"
#include "manager/xray_manager.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "shell/boot_log.h"
#include "shell/crash_trap.h"
#include "shell/elevation.h"
#include "shell/launch_args.h"
#include "shell/process_state.h"
#include "shell/rtss.h"
#include "shell/single_instance.h"
#include "subscription/sub_url.h"

namespace tavrix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitBootFailure = 1;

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
  // PENDING(RestoreExistingInstance): bring the running instance forward (twice, 500 ms apart)
  // and end here when it answers.
  return AcquireSingleInstanceMutex().acquired;
}

void prepareProcessEnvironment() {
  // The proxy core's runtime prints every thread's stack when it crashes.
  platform::setEnv("GOTRACEBACK", "all");
  // The browser control's background before the page paints.
  platform::setEnv("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", "FF090B10");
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
  platform::messageBox(0, kElevationText, kElevationCaption, platform::kMbOk | platform::kMbIconWarning);
  return false;
}

void runElevatedCleanup() {
  // PENDING(RegisterDeepLink), PENDING(CleanHangingProxyFast), PENDING(KillZombieXray),
  // PENDING(PurgeOrphanTunRoutes), PENDING(HardenWindowsDnsAndSuppressLeaks), then
  // PENDING(CleanHangingProxyBackground) as a background task.
}

void deleteUpdateLeftovers(const fs::path& exeDir) {
  std::vector<fs::path> leftovers{exeDir / "xray.exe.old", platform::tempFolder() / "Tavrix-VPN-Setup.exe",
                                  platform::tempFolder() / "tavrix_update.zip"};
  if (auto program = platform::programPath()) leftovers.push_back(withSuffix(*program, ".old"));
  for (const auto& file : leftovers) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

// Stores the last acceptable deep link of the command line as the subscription key.
void applyCommandLineDeepLinks(XrayManager& manager, const std::vector<std::string>& deepLinks) {
  for (const auto& link : deepLinks) {
    const std::string url = NormalizeSubURL(link);
    if (url.empty() || !isSafeSubscriptionURL(url)) continue;
    std::lock_guard lock(manager.mu);
    manager.settings.SubURL = url;
    manager.saveSettings();
  }
}

void closeRoutingWindowOnExit() {
  appExiting.store(true);
  // PENDING(routing window): post quit to its thread and wait for routingWindowDone up to 1.5 s.
}

int runBoot(const fs::path& appDir, const std::vector<std::string>& argv) {
  InstallNativeCrashTrap(appDir);
  logf("=== Tavrix VPN v%s Boot (PID: %u, Args: %s) ===", std::string(kAppVersion).c_str(),
       platform::currentProcessId(), formatArgsForLog(argv).c_str());

  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  const LaunchArgs launch = parseLaunchArgs(args);
  if (launch.supervisorPid) {
    // PENDING(runUpdateSupervisor): wait for the process and apply the update.
    logf("Boot: update supervisor for PID %s is not available in this build.", launch.supervisorPid->c_str());
    return kExitOk;
  }

  if (!acquireWithRetries(launch.elevated).acquired && !resolveSecondaryInstance(appDir, launch)) {
    return kExitOk;
  }
  SingleInstanceGuard mutexGuard;
  logLine("Boot: Acquired primary single-instance mutex.");
  logLine("Boot: Purging orphan WebView2 processes and stale locks...");
  // PENDING(InitTSFProtectionAndWebViewEnv)
  // PENDING(CleanupStaleSystemProxyOnBoot)
  prepareProcessEnvironment();
  ProtectAgainstRTSSConflict();
  launchedFromAutostart.store(launch.autostart);
  launchedMinimized.store(launch.minimized);

  if (!ensureElevated()) return kExitOk;
  logLine("Boot: Running elevated as Administrator.");
  runElevatedCleanup();
  const fs::path exeDir = executableDir(appDir);
  deleteUpdateLeftovers(exeDir);
  // PENDING(ApplyPendingStagedUpdate): with exeDir and appDir; log when it applied files.

  auto manager = NewXrayManager();
  // PENDING(StartS0ixStandbyWatchdog), PENDING(EnsureAutoStartHealth) as a background task.
  applyCommandLineDeepLinks(*manager, launch.deepLinks);
  // PENDING(handleTerminationSignal), PENDING(stopInternal on every way out),
  // PENDING(refreshSubscriptionPeriodically), PENDING(InitWindowsAppIdentity),
  // PENDING(web view creation, page and RunSafeWebViewLoop).
  logLine("Boot: the web view host is not part of this build; no window is created. Leaving.");

  closeRoutingWindowOnExit();
  return kExitOk;
}

int reportBootPanic(const std::string& failure) {
  const fs::path crashLog = GetSafeAppDir() / "boot_crash.log";
  const std::string version(kAppVersion);
  (void)writeFile(crashLog, strf("FATAL BOOT PANIC (v%s):\n%s\n\nStack:\n%s", version.c_str(), failure.c_str(),
                                 platform::currentStackTrace().c_str()));
  logf("FATAL BOOT PANIC (v%s): %s", version.c_str(), failure.c_str());
  platform::messageBox(0,
                       strf("Критическая ошибка запуска Tavrix VPN v%s:\n\n%s\n\nПодробности записаны в:\n%s",
                            version.c_str(), failure.c_str(), crashLog.string().c_str()),
                       "Tavrix VPN — Ошибка запуска", platform::kMbOk | platform::kMbIconError);
  return kExitBootFailure;
}

}  // namespace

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
    platform::setErrorMode(3);
    const fs::path appDir = EnsureSafeEnvironment();
    std::error_code ec;
    fs::current_path(appDir, ec);
    if (std::FILE* log = openBootLog(appDir)) {
      setLogFile(log);
      platform::installFatalCrashReporter(logFileDescriptor());
    }
    return runBoot(appDir, argv);
  });
}

}  // namespace tavrix
