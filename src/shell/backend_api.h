#pragma once
// The object behind the functions bound into the main page ("api_connect", "api_getServers", ...)
// and the table that binds them. Every bound function runs on the page's UI thread: long work
// (connect, disconnect, server switch) goes to background tasks and the function returns at once;
// the subscription download waits for its task with a fixed bound. Results of background work
// reach the page through its callbacks (window.onConnectionStateChange, window.onServerSwitched,
// window.onSubscriptionUpdated).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/commit_gate.h"
#include "common/json.h"
#include "manager/xray_manager.h"
#include "platform/webview.h"
#include "shell/connect_attempts.h"

namespace tavrix {

// Texts the page shows.
inline constexpr const char* kUnsafeSubKeyText = "Неверный или небезопасный URL подписки";
inline constexpr const char* kKeyNotFoundText = "Ключ не найден или срок действия истёк";
inline constexpr const char* kSubKeyFetchTimeoutText = "таймаут запроса к серверу подписок";
inline constexpr const char* kRefreshTimeoutText = "Таймаут обновления подписки";
inline constexpr const char* kConnectCancelledText = "Подключение отменено";
inline constexpr const char* kConnectDeadlineText = "Время ожидания подключения истекло";
inline constexpr const char* kServerUnavailableText = "Выбранный сервер временно недоступен";
inline constexpr const char* kSubscriptionActiveText = "Подписка активна";
inline constexpr const char* kNoSubKeyText = "Ключ подписки не указан";

// The waits of the bound functions; tests shorten them.
struct BackendApiTimings {
  std::chrono::milliseconds connectDeadline{40000};  // one connection attempt
  std::chrono::milliseconds subKeyFetch{12000};      // download of a newly entered key
  std::chrono::milliseconds subRefresh{4000};        // refresh of the stored key's subscription
  std::chrono::milliseconds switchReadyWait{15000};  // a switch waits for a start in progress
  std::chrono::milliseconds switchReadyPoll{100};
  std::chrono::milliseconds attemptPoll{10};         // a connect attempt looks at its start this often
  std::chrono::milliseconds updateCheck{2500};       // the update check
};

// One row of "api_getSniOptions".
struct SniOption {
  std::string ID;           // "id"
  std::string Domain;       // "domain"
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Badge;        // "badge"
};
// The seven TLS camouflage choices, in the page's order.
std::vector<SniOption> sniOptions();
Json toJson(const SniOption& option);

// A server list for the page: an array of rows, null when it holds nothing.
Json serverListToJson(const std::vector<ServerProfile>& servers);

class BackendAPI : public std::enable_shared_from_this<BackendAPI> {
 public:
  static std::shared_ptr<BackendAPI> create(std::shared_ptr<XrayManager> manager, BackendApiTimings timings = {});

  std::shared_ptr<XrayManager> mgr;

  // ---- connection ----
  Json Connect(int serverIndex);
  Json Disconnect();
  Json SelectServer(int serverIndex);
  Json WindowReady();
  bool IsRunning();
  bool IsAutoConnecting();
  // Switches between system-proxy and TUN mode and returns XrayManager::SwitchProxyMode's map.
  Json SwitchProxyMode(bool tunWanted);

  // ---- servers and subscription ----
  Json GetServers();
  std::string GetSubUrl();
  Json SaveSubUrl(const std::string& input);
  Json ClearSub();
  Json GetSubInfo();
  Json RefreshSubscription();
  // The current list at once; a probe round runs in the background and its list reaches the page
  // through window.onServersTelemetryUpdated.
  Json RefreshPings();

  // ---- forwards ----
  Json GetRealTraffic();
  std::string GetAppVersion();
  // The split-tunnelling picker: the chosen program's file name, "" when cancelled.
  std::string BrowseProcessFile();
  // The running programs' executable names (see GetRunningUserProcesses).
  Json GetRunningProcesses();
  std::string GetClipboard();
  bool CopyToClipboard(const std::string& text);
  Json GetSettings();
  Json SaveSettings(const Json& settings);
  Json OpenLogsFolder();
  Json OpenLatestLog();
  std::string GetLatestLog();
  Json OpenExternalUrl(const std::string& link);
  bool IsAdmin();
  bool RestartAsAdmin();
  Json GetSniOptions();
  Json ExportSettingsBackup();
  Json ImportSettingsBackup();
  Json UpdateGeoDatabases();
  // {"success": true, "updated": CHANGED}, or {"success": false, "updated": false, "error": TEXT}.
  Json SyncRemoteSmartRules();
  // The live-IP record (see health/live_ip.h) and the clock check's result.
  Json CheckLiveIP();
  Json ForceRefreshLiveIP();
  Json CheckClockSkew();

  // ---- network tools of the support page (backend_api_diagnostics.cpp) ----
  Json RunNetworkDiagnostic();
  Json RepairNetwork();
  Json DiagnoseRouting(const std::vector<std::string>& domains);
  Json LaunchExternalRouteTest(const std::vector<std::string>& domains);
  Json MeasureDnsPings();

  // ---- application updates (backend_api_update.cpp) ----
  // The manager's update check, waited for at most updateCheck; an empty UpdateInfo on time-out.
  Json CheckUpdate();
  Json SkipUpdate(std::int64_t versionCode);
  // Starts the manager's PerformUpdate as a background task and returns at once.
  Json PerformUpdate(const std::string& url);
  Json CancelUpdate();
  Json GetUpdateProgress();

  // ---- routing window (routing_window.cpp) ----
  // Opens the routing matrix window, or shows the open one and refreshes its data; returns at once.
  Json OpenRoutingWindow();

  // ---- the routing editor (the main page and the routing window) ----
  std::string GetRoutingGroups();
  Json SaveRoutingGroups(const std::string& text);
  std::string GetDomainStrategy();
  Json SetDomainStrategy(const std::string& strategy);
  Json SaveRoutesFile(const std::string& text);
  // The built-in default rule list text.
  std::string GetRoutingPreset();
  std::string ExportRoutingRules();
  Json ImportRoutingRules(const std::string& text);

  // Waits until every background task this object started has ended; false when `timeout`
  // passed first. The client never needs it; tests do before they take the manager down.
  bool waitForBackgroundTasks(std::chrono::milliseconds timeout);

 private:
  BackendAPI(std::shared_ptr<XrayManager> manager, BackendApiTimings timings);

  void background(std::string name, std::function<void()> work);
  // Runs `work` as a background task and waits at most `bound` for its result. At the bound,
  // `abandon` (when given) decides: true gives nullopt (the task goes on, its result is dropped),
  // false means the work is already committing and its result is awaited.
  template <class T>
  std::optional<T> waitBounded(std::string name, std::function<T()> work, std::chrono::milliseconds bound,
                               const std::function<bool()>& abandon);
  // The gate of a new key's download; the one before it, still pending, is abandoned.
  std::shared_ptr<CommitGate> replacePendingKeyDownload();
  // A reset of the key: a download still pending installs nothing.
  void abandonPendingKeyDownload();
  // True when a newer key or a reset came after the download of `gate`.
  bool keyDownloadSuperseded(const std::shared_ptr<CommitGate>& gate);
  void runConnectAttempt(int serverIndex, const ConnectAttempt& attempt);
  // False when the chosen server was never reached (unavailable, no latency) and a probe now finds
  // it unreachable too; a probe that reaches it marks it available with its latency. The best
  // server (-1) and servers with a latency are not probed.
  bool chosenServerAnswers(int serverIndex);
  void runServerSwitch(int serverIndex, std::uint64_t generation);
  bool switchSuperseded(std::uint64_t generation) const;
  // The server list as GetServers answers it.
  std::vector<ServerProfile> serverList();
  void acceptSubKey(const std::string& key, bool installBuiltIns);
  Json acceptedSubKeyResult(bool fallback);

  BackendApiTimings timings_;
  std::mutex serverSwitchMu;  // held by a switch task for its whole run
  std::atomic<std::uint64_t> serverSwitchGen{0};

  std::mutex keyDownloadMu_;
  std::shared_ptr<CommitGate> pendingKeyDownload_;  // keyDownloadMu_

  std::mutex tasksMu_;
  std::condition_variable tasksIdle_;
  std::size_t runningTasks_ = 0;  // tasksMu_
};

// One function of the main page: its name, how many arguments it takes and what it calls.
struct PageFunction {
  std::string_view name;
  std::size_t arity;
  Json (*call)(BackendAPI& api, const Json& args);
  // Waits on the network or on other processes: runs on a background task, not the UI thread.
  bool background = false;
};
inline constexpr bool kInBackground = true;
// The functions of the routing editor that the main page and the routing window share, in binding
// order: groups, domain strategy, routes file, default rule list, import and export.
const std::vector<PageFunction>& routingEditorFunctions();
// The main page's own functions, in binding order (bound after routingEditorFunctions()).
const std::vector<PageFunction>& mainPageFunctions();
// The main page's network tools (bound after mainPageFunctions()).
const std::vector<PageFunction>& diagnosticsPageFunctions();
// Binds the functions of a table into `view`, in order. A call with the wrong number or types of
// arguments rejects the page's promise with a text naming the argument.
void bindPageFunctions(platform::WebView& view, const std::shared_ptr<BackendAPI>& api,
                       const std::vector<PageFunction>& functions);
// The main page's update functions (bound after mainPageFunctions()).
const std::vector<PageFunction>& updateFunctions();
// Binds routingEditorFunctions(), mainPageFunctions(), then updateFunctions() into the main page's `view`.
void BindBackendAPI(platform::WebView& view, std::shared_ptr<BackendAPI> api);

}  // namespace tavrix
