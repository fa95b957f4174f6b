#include "shell/startup_tasks.h"

#include <string>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/task.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "connection/connection_state.h"
#include "manager/main_page.h"
#include "manager/page_events.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/process_state.h"
#include "shell/single_instance.h"
#include "shell/tray_broker.h"
#include "subscription/sub_url.h"
#include "winnet/physical_route.h"
#include "winnet/tun_environment.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPendingDeepLinkFile = "pending_deeplink.txt";
constexpr const char* kStandbyRecoveryReason = "S0ix_ClockJump";

// The "connecting" state the page shows while the automatic attempt runs, every tick until the
// attempt ends.
void runConnectingTicker(const CancelToken& stop, std::chrono::milliseconds tick) {
  while (stop.sleepFor(tick)) {
    if (!isAutoConnecting.load()) return;
    notifyConnectionStateChange(Json{{"auto", true}, {"status", "connecting"}});
  }
}

// Waits up to adapterWait for a physical adapter; false when the attempt was cancelled meanwhile.
bool waitForPhysicalAdapter(const CancelToken& token, const AutoConnectOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.timings.adapterWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (token.cancelled()) return false;
    if (options.physicalAdapterPresent && options.physicalAdapterPresent()) return true;
    if (!token.sleepFor(options.timings.autoConnectTick)) return false;
  }
  logLine("AutoConnect: no physical adapter came up; connecting anyway.");
  return !token.cancelled();
}

void connectForAutoConnect(const ConnectAttempt& attempt, XrayManager& manager) {
  const int server = static_cast<int>(manager.GetSettings().SelectedServer);
  auto started = manager.Start(server);
  if (attempt.token.cancelled()) {
    logf("AutoConnect: cancelled (%s) while connecting; stopping the new connection.", attempt.token.reasonText());
    manager.stopInternal(false);
    return;
  }
  if (started) {
    logLine("AutoConnect: connected at start.");
    notifyConnectionStateChange(connectedState());
  } else {
    logf("AutoConnect: connecting at start failed: %s", started.error().message.c_str());
    notifyConnectionStateChange(Json{{"error", started.error().message}, {"status", "error"}, {"success", false}});
  }
}

bool hasStoredKey(XrayManager& manager) {
  std::lock_guard lock(manager.mu);
  return !manager.settings.SubURL.empty();
}

}  // namespace

AutoConnectOptions defaultAutoConnectOptions() {
  AutoConnectOptions options;
  options.physicalAdapterPresent = [] { return GetPhysicalAdapterInfoNative("").adapterIndex > 0; };
  return options;
}

bool startAutoConnect(const std::shared_ptr<XrayManager>& manager, AutoConnectOptions options) {
  if (!manager->GetSettings().AutoConnect || !hasStoredKey(*manager)) return false;
  isAutoConnecting.store(true);
  ConnectAttempt attempt = beginConnectAttempt(options.timings.autoConnectDeadline);
  logf("AutoConnect: attempt %llu started.", static_cast<unsigned long long>(attempt.generation));
  goTask("runAutoConnect", [attempt, manager, options = std::move(options)]() mutable {
    runAutoConnect(std::move(attempt), std::move(manager), std::move(options));
  });
  return true;
}

void runAutoConnect(ConnectAttempt attempt, std::shared_ptr<XrayManager> manager, AutoConnectOptions options) {
  const CancelToken tickerStop = attempt.token.child();
  std::thread ticker(runConnectingTicker, tickerStop, options.timings.autoConnectTick);
  if (waitForPhysicalAdapter(attempt.token, options) && attempt.token.sleepFor(options.timings.autoConnectSettle)) {
    connectForAutoConnect(attempt, *manager);
  }
  tickerStop.cancel();
  ticker.join();
  attempt.token.cancel();
  isAutoConnecting.store(false);
  endConnectAttempt(attempt.generation);
  if (!manager->IsRunning()) notifyConnectionStateChange(Json{{"status", "disconnected"}, {"success", false}});
}

bool pickUpPendingDeepLink(XrayManager& manager, const fs::path& appDir) {
  const fs::path file = appDir / kPendingDeepLinkFile;
  auto text = platform::readFile(file);
  if (!text || text->empty()) return false;
  (void)platform::deleteFile(file);
  const std::string link = NormalizeSubURL(trim(*text));
  if (link.empty() || !isSafeSubscriptionURL(link)) {
    logLine("DeepLink: the pending link was not a safe subscription link; dropped.");
    return false;
  }
  std::string stored;
  {
    std::lock_guard lock(manager.mu);
    stored = manager.settings.SubURL;
  }
  if (replacesStoredKey(stored, link)) {
    // Replacing a key is the user's decision: the page asks and stores the key only on a yes.
    logLine("DeepLink: the pending link carries another key; the page asks the user.");
    runMainPageScript(pageEventScript(PageEvent::DeepLinkConfirmationRequired, {toPageJson(Json(link))}));
    return true;
  }
  {
    std::lock_guard lock(manager.mu);
    manager.settings.SubURL = link;
    manager.saveSettings();
  }
  runMainPageScript(pageEventScript(PageEvent::DeepLinkReceived, {toPageJson(Json(link))}));
  return true;
}

void watchPendingDeepLink(std::shared_ptr<XrayManager> manager, fs::path appDir, StartupTimings timings) {
  goTask("watchPendingDeepLink", [manager = std::move(manager), appDir = std::move(appDir), timings] {
    do {
      pickUpPendingDeepLink(*manager, appDir);
    } while (CancelToken::background().sleepFor(timings.deepLinkPoll));
  });
}

void refreshSubscriptionOnce(XrayManager& manager) {
  manager.SyncRemoteSmartRulesAsync();
  if (!hasStoredKey(manager)) return;
  if (manager.FetchServers()) runMainPageScript(pageEventScript(PageEvent::SubscriptionUpdated));
}

void refreshSubscriptionPeriodically(std::shared_ptr<XrayManager> manager, StartupTimings timings,
                                     CancelToken lifetime) {
  goTask("refreshSubscriptionPeriodically", [manager = std::move(manager), timings, lifetime] {
    while (lifetime.sleepFor(timings.subscriptionRefresh)) refreshSubscriptionOnce(*manager);
  });
}

std::optional<std::chrono::nanoseconds> ClockGapDetector::tick(std::chrono::system_clock::time_point now) {
  const auto previous = last_;
  last_ = now;
  if (!previous) return std::nullopt;
  const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *previous);
  if (gap > threshold_) return gap;
  return std::nullopt;
}

void handleStandbyGap(XrayManager* manager, std::chrono::nanoseconds gap) {
  logf("[POWER] Modern Standby (S0ix) sleep-wake gap detected (elapsed=%s). Triggering recovery.",
       formatElapsed(gap).c_str());
  if (manager == nullptr || !manager->IsRunning()) return;
  if (auto cached = GetCachedPhysicalRoute(); cached && cached->InterfaceIndex > 0) {
    EnsureStrongHostModelEnforced(cached->InterfaceIndex);
  }
  manager->TriggerResumeRecovery(kStandbyRecoveryReason);
}

void StartS0ixStandbyWatchdog(std::shared_ptr<XrayManager> manager, StartupTimings timings, WatchdogClock clock,
                              CancelToken lifetime) {
  goTask("StartS0ixStandbyWatchdog", [manager = std::move(manager), timings, clock = std::move(clock), lifetime] {
    ClockGapDetector detector(timings.standbyGap);
    detector.tick(clock());
    while (lifetime.sleepFor(timings.standbyTick)) {
      if (auto gap = detector.tick(clock())) handleStandbyGap(manager.get(), *gap);
    }
  });
}

void handleTerminationSignal(std::shared_ptr<XrayManager> manager) {
  goTask("handleTerminationSignal", [manager = std::move(manager)] {
    const std::string notification = platform::waitForTerminationNotification();
    logf("Boot: %s notification received; shutting down.", notification.c_str());
    RemoveTrayIcon();
    StopConnectionForExit([&manager] { manager->stopInternal(false); });
    ReleaseSingleInstanceMutex(singleInstanceMutex.load());
    platform::exitProcess(0);
  });
}

}  // namespace tavrix
