#pragma once
// Background tasks the boot starts beside the window: the automatic connection at start, the
// pick-up of a deep link a second instance left behind, the periodic subscription and smart-rules
// refresh, the termination handler and the watchdog of sleep-wake gaps that come without a power
// notice (Modern Standby).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/cancel.h"
#include "shell/connect_attempts.h"

namespace tavrix {

class XrayManager;

// The waits of the start-up tasks; the defaults are the product's, tests shorten them.
struct StartupTimings {
  std::chrono::milliseconds autoConnectDeadline{45000};  // the whole automatic attempt
  std::chrono::milliseconds autoConnectTick{250};        // the "connecting" ticker and the adapter poll
  std::chrono::milliseconds adapterWait{15000};          // the longest wait for a physical adapter
  std::chrono::milliseconds autoConnectSettle{3500};     // after the adapter is there (or not)
  std::chrono::milliseconds deepLinkPoll{30000};         // between two looks for a pending deep link
  std::chrono::milliseconds subscriptionRefresh{std::chrono::minutes(15)};
  std::chrono::milliseconds standbyTick{3000};           // the sleep-wake watchdog's tick
  std::chrono::milliseconds standbyGap{10000};           // a longer gap between two ticks is a sleep
};

// ---- automatic connection at start ----
struct AutoConnectOptions {
  StartupTimings timings;
  // Whether a physical network adapter with a gateway is there (GetPhysicalAdapterInfoNative).
  std::function<bool()> physicalAdapterPresent;
};
AutoConnectOptions defaultAutoConnectOptions();

// When the AutoConnect setting is on and a key is stored: marks the automatic attempt, registers
// it (cancelled by the user's disconnect, a newer connect or its deadline) and starts
// runAutoConnect as a task. Returns whether it started one.
bool startAutoConnect(const std::shared_ptr<XrayManager>& manager, AutoConnectOptions options);
// The attempt itself: waits for a physical adapter, settles, starts the selected server and tells
// the page how it went; a start that finishes after a cancel is stopped again. On every way out
// isAutoConnecting is cleared and the page hears a final state.
void runAutoConnect(ConnectAttempt attempt, std::shared_ptr<XrayManager> manager, AutoConnectOptions options);

// ---- pending deep link ----
// Takes "pending_deeplink.txt" of `appDir` (deleted when it holds anything): a safe subscription
// link becomes the SubURL setting and the page hears of it. Returns whether a link was taken.
bool pickUpPendingDeepLink(XrayManager& manager, const std::filesystem::path& appDir);
// pickUpPendingDeepLink at once and then every deepLinkPoll, for the life of the process.
void watchPendingDeepLink(std::shared_ptr<XrayManager> manager, std::filesystem::path appDir,
                          StartupTimings timings = {});

// ---- periodic refresh ----
// One refresh: the remote smart rules in the background, then the subscription when a key is
// stored; the page hears of a new list.
void refreshSubscriptionOnce(XrayManager& manager);
// refreshSubscriptionOnce every subscriptionRefresh (the first one after that long), until
// `lifetime` is cancelled (the process's end).
void refreshSubscriptionPeriodically(std::shared_ptr<XrayManager> manager, StartupTimings timings = {},
                                     CancelToken lifetime = CancelToken::background());

// ---- sleep-wake watchdog ----
using WatchdogClock = std::function<std::chrono::system_clock::time_point()>;
// Compares consecutive tick times; a gap longer than the threshold is reported once.
class ClockGapDetector {
 public:
  explicit ClockGapDetector(std::chrono::nanoseconds threshold) : threshold_(threshold) {}
  // The gap since the previous tick when it is longer than the threshold.
  std::optional<std::chrono::nanoseconds> tick(std::chrono::system_clock::time_point now);

 private:
  std::chrono::nanoseconds threshold_;
  std::optional<std::chrono::system_clock::time_point> last_;
};
// A sleep-wake gap was seen: logged; a running connection is recovered ("S0ix_ClockJump").
void handleStandbyGap(XrayManager* manager, std::chrono::nanoseconds gap);
// Starts the watchdog task for the life of the process. The default clock is the wall clock, which
// keeps counting while the machine sleeps (a monotonic clock may stop); a manual change of the
// time at most starts one harmless recovery.
// The task ends with `lifetime` (never, for the process's own watchdog).
void StartS0ixStandbyWatchdog(std::shared_ptr<XrayManager> manager, StartupTimings timings = {},
                              WatchdogClock clock = std::chrono::system_clock::now,
                              CancelToken lifetime = CancelToken::background());

// Waits for the first interrupt or termination notification, then ends the process cleanly:
// the connection stops, the single-instance mutex is released, exit code 0.
void handleTerminationSignal(std::shared_ptr<XrayManager> manager);

}  // namespace tavrix
