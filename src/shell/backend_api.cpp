// BackendAPI: connection attempts, server switches, window readiness and the subscription key.
#include "shell/backend_api.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/task.h"
#include "common/text.h"
#include "connection/connection_state.h"
#include "manager/main_page.h"
#include "platform/window.h"
#include "shell/process_state.h"
#include "shell/webview_host.h"
#include "subscription/fetch.h"
#include "subscription/server_cache.h"
#include "subscription/sub_info.h"
#include "subscription/sub_url.h"

namespace tavrix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ServerListResult = Result<std::vector<ServerProfile>>;

Json errorResult(std::string_view text) {
  return Json{{"status", "error"}, {"success", false}, {"error", std::string(text)}};
}

// An error with its kind, which the page turns into its own sentence ("" for an error without one).
Json errorResult(const Error& error) {
  Json result = errorResult(error.message);
  result["errorKind"] = std::string(errorKindName(error.kind));
  return result;
}

Json okResult() { return Json{{"status", "ok"}, {"success", true}}; }

std::string attemptErrorText(const CancelToken& token) {
  return token.reason() == CancelToken::Reason::DeadlineExceeded ? kConnectDeadlineText : kConnectCancelledText;
}

}  // namespace

std::shared_ptr<BackendAPI> BackendAPI::create(std::shared_ptr<XrayManager> manager, BackendApiTimings timings) {
  return std::shared_ptr<BackendAPI>(new BackendAPI(std::move(manager), timings));
}

BackendAPI::BackendAPI(std::shared_ptr<XrayManager> manager, BackendApiTimings timings)
    : mgr(std::move(manager)), timings_(timings) {}

void BackendAPI::background(std::string name, std::function<void()> work) {
  {
    std::lock_guard lock(tasksMu_);
    ++runningTasks_;
  }
  goTask(std::move(name), [self = shared_from_this(), work = std::move(work)] {
    struct Done {
      BackendAPI& api;
      ~Done() {
        std::lock_guard lock(api.tasksMu_);
        if (--api.runningTasks_ == 0) api.tasksIdle_.notify_all();
      }
    } done{*self};
    work();
  });
}

template <class T>
std::optional<T> BackendAPI::waitBounded(std::string name, std::function<T()> work, std::chrono::milliseconds bound,
                                         const std::function<bool()>& abandon) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  background(std::move(name), [promise, work = std::move(work)] { promise->set_value(work()); });
  if (result.wait_for(bound) != std::future_status::ready && (!abandon || abandon())) return std::nullopt;
  // Ready, or past the point where it could still be abandoned: its answer stands.
  return result.get();
}

std::shared_ptr<CommitGate> BackendAPI::replacePendingKeyDownload() {
  auto gate = std::make_shared<CommitGate>();
  std::lock_guard lock(keyDownloadMu_);
  if (pendingKeyDownload_) pendingKeyDownload_->abandon();
  pendingKeyDownload_ = gate;
  return gate;
}

void BackendAPI::abandonPendingKeyDownload() {
  std::lock_guard lock(keyDownloadMu_);
  if (pendingKeyDownload_) pendingKeyDownload_->abandon();
  pendingKeyDownload_.reset();
}

bool BackendAPI::keyDownloadSuperseded(const std::shared_ptr<CommitGate>& gate) {
  std::lock_guard lock(keyDownloadMu_);
  return pendingKeyDownload_ != gate;
}

bool BackendAPI::waitForBackgroundTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(tasksMu_);
  return tasksIdle_.wait_for(lock, timeout, [this] { return runningTasks_ == 0; });
}

// ---- connection ----

Json BackendAPI::Connect(int serverIndex) {
  {
    // Connected, and no stop given since: nothing to do. A stop on its way is followed by this
    // connect.
    std::lock_guard lock(mgr->mu);
    if (mgr->isRunning && !mgr->intentionalStop) return connectedState();
  }
  const ConnectAttempt attempt = beginConnectAttempt(timings_.connectDeadline);
  background("runConnectAttempt", [this, serverIndex, attempt] { runConnectAttempt(serverIndex, attempt); });
  return Json{{"status", "connecting"}, {"success", true}};
}

bool BackendAPI::chosenServerAnswers(int serverIndex) {
  std::optional<ServerProfile> chosen;
  {
    std::lock_guard lock(mgr->mu);
    if (serverIndex < 0 || static_cast<std::size_t>(serverIndex) >= mgr->servers.size()) return true;
    const ServerProfile& row = mgr->servers[static_cast<std::size_t>(serverIndex)];
    if (row.Available || row.PingMs >= 0) return true;
    chosen = row;
  }
  const LivenessProbe probe = mgr->probeServerLiveness(*chosen);
  if (!probe.available) return false;
  std::lock_guard lock(mgr->mu);
  for (ServerProfile& row : mgr->servers) {
    if (row.Name != chosen->Name || row.Address != chosen->Address) continue;
    row.Available = true;
    row.PingMs = probe.latencyMs;
  }
  return true;
}

void BackendAPI::runConnectAttempt(int serverIndex, const ConnectAttempt& attempt) {
  if (!chosenServerAnswers(serverIndex)) {
    endConnectAttempt(attempt.generation);
    notifyConnectionStateChange(errorResult(kServerUnavailableText), attempt.stamp);
    attempt.token.cancel();
    return;
  }

  // The page hears of this attempt as of the moment it was given, or of its start once that has
  // its turn: a disconnect given later has the last word either way.
  auto stamp = std::make_shared<std::atomic<ConnectionStamp>>(attempt.stamp);
  auto promise = std::make_shared<std::promise<Result<void>>>();
  std::shared_future<Result<void>> started = promise->get_future().share();
  const bool launched = !attempt.token.cancelled();
  if (launched) {
    background("runConnectAttempt.Start", [manager = mgr, serverIndex, promise, stamp, attempt] {
      // Looked at in the start's own turn: a disconnect given before that turn cancelled the token
      // first, one given after it supersedes the start.
      promise->set_value(manager->runTransition(Transition::Connect, [&]() -> Result<void> {
        if (attempt.token.cancelled()) return fail(kStartCancelledText);
        stamp->store(currentConnectionStamp());
        // What a superseded attempt brought up goes first: this attempt's server is the one asked for.
        if (attempt.supersededEarlier) manager->stopInternal(false);
        return manager->Start(serverIndex);
      }));
    });
  }
  const bool finished = attempt.token.waitUntil(
      [&] { return started.wait_for(0ms) == std::future_status::ready; }, std::chrono::hours(24), timings_.attemptPoll);

  std::optional<std::string> error;
  if (finished) {
    Result<void> result = started.get();
    if (!result) error = result.error().message;
  } else {
    error = attemptErrorText(attempt.token);
    // What the abandoned start brings up is taken down again, unless a newer attempt owns it now.
    // A start that has not published its core yet would find nothing to stop and carry on, so
    // its end is awaited first.
    if (isCurrentConnectAttempt(attempt.generation)) {
      background("runConnectAttempt.stop", [this, started, launched, generation = attempt.generation] {
        if (launched) started.wait();
        if (isCurrentConnectAttempt(generation)) mgr->stopInternal(false);
      });
    }
  }
  endConnectAttempt(attempt.generation);
  notifyConnectionStateChange(error ? errorResult(*error) : connectedState(), stamp->load());
  attempt.token.cancel();
}

Json BackendAPI::Disconnect() {
  cancelConnectAttempt();
  background("Disconnect", [manager = mgr] {
    (void)manager->runTransition(Transition::Disconnect, [&] {
      manager->stopInternal(false);
      notifyConnectionStateChange(Json{{"status", "disconnected"}, {"success", true}});
      return ok();
    });
  });
  return okResult();
}

Json BackendAPI::SelectServer(int serverIndex) {
  bool running = false;
  bool starting = false;
  {
    std::lock_guard lock(mgr->mu);
    mgr->clearFailoverStateLocked();
    const int last = static_cast<int>(mgr->servers.size()) - 1;
    serverIndex = std::max(std::min(serverIndex, last), -1);
    mgr->settings.SelectedServer = serverIndex;
    mgr->saveSettings();
    running = mgr->isRunning;
    starting = mgr->isStarting;
  }
  if (!running && !starting && !connectAttemptUnderWay()) {
    return Json{{"status", "ok"}, {"success", true}, {"switched", false}};
  }
  const std::uint64_t generation = ++serverSwitchGen;
  background("runServerSwitch", [this, serverIndex, generation] { runServerSwitch(serverIndex, generation); });
  return Json{{"status", "ok"}, {"success", true}, {"switched", true}, {"switching", true}};
}

bool BackendAPI::switchSuperseded(std::uint64_t generation) const { return serverSwitchGen.load() != generation; }

void BackendAPI::runServerSwitch(int serverIndex, std::uint64_t generation) {
  std::lock_guard switching(serverSwitchMu);
  if (switchSuperseded(generation)) return;
  CancelToken::background().waitUntil(
      [&] {
        std::lock_guard lock(mgr->mu);
        return switchSuperseded(generation) || !mgr->isStarting || mgr->isRunning;
      },
      timings_.switchReadyWait, timings_.switchReadyPoll);
  if (switchSuperseded(generation)) return;

  // One transition: what the switch finds is what it acts on, and its word to the page keeps its
  // place among the other commands' words.
  (void)mgr->runTransition(Transition::ServerSwitch, [&]() -> Result<void> {
    // A running connection takes the new server by hot reload, without a disconnect; a connection
    // on its way starts on it. Once a disconnect came first, the choice is only stored.
    const bool running = mgr->IsRunning();
    if (!running && !connectAttemptUnderWay()) {
      mgr->publishConnectionState();
      return ok();
    }
    const Result<void> switched = running ? mgr->HotReloadRouting() : mgr->Start(serverIndex);
    if (switchSuperseded(generation)) return ok();
    Json outcome{{"switched", true}, {"server", serverIndex}};
    outcome["status"] = switched ? "connected" : "error";
    outcome["success"] = switched.has_value();
    outcome["error"] = switched ? std::string() : switched.error().message;
    notifyServerSwitched(outcome);
    return ok();
  });
}

Json BackendAPI::WindowReady() {
  if (!launchedFromAutostart.load() && !launchedMinimized.load()) {
    mainWindowShownAtBoot.store(true);
    const platform::Hwnd hwnd = mainWindowHandle.load();
    if (hwnd != 0 && platform::isWindow(hwnd)) SafeShowWindow(hwnd);
  }
  const bool autoConnecting = isAutoConnecting.load();
  const bool running = mgr->IsRunning();
  if (autoConnecting && !running) notifyConnectionStateChange(Json{{"status", "connecting"}, {"auto", true}});
  return Json{{"status", "ok"}, {"auto_connecting", autoConnecting}, {"is_running", running}};
}

bool BackendAPI::IsRunning() { return mgr->IsRunning(); }

bool BackendAPI::IsAutoConnecting() { return isAutoConnecting.load(); }

// ---- servers and subscription ----

std::vector<ServerProfile> BackendAPI::serverList() {
  bool hasKey = false;
  {
    std::lock_guard lock(mgr->mu);
    if (!mgr->servers.empty()) return mgr->servers;
    hasKey = !mgr->settings.SubURL.empty();
  }
  if (hasKey) {
    background("GetServers.FetchServers", [manager = mgr] {
      auto fetched = manager->FetchServers();
      if (fetched && !fetched->empty()) manager->notifySubscriptionUpdated();
    });
  }
  return XrayManager::GetDefaultServers();
}

Json BackendAPI::GetServers() { return serverListToJson(serverList()); }

std::string BackendAPI::GetSubUrl() { return mgr->GetSettings().SubURL; }

Json BackendAPI::GetSubInfo() { return subInfoToJson(mgr->GetSubInfo()); }

void BackendAPI::acceptSubKey(const std::string& key, bool installBuiltIns) {
  std::lock_guard lock(mgr->mu);
  mgr->settings.SubURL = key;
  mgr->subInfo.HasKey = true;
  mgr->subInfo.StatusText = kSubscriptionActiveText;
  mgr->saveSettings();
  if (installBuiltIns) mgr->EnsureDefaultConfigsForUserLocked();
}

Json BackendAPI::acceptedSubKeyResult(bool fallback) {
  Json result = okResult();
  if (fallback) result["fallback"] = true;
  result["servers"] = serverListToJson(serverList());
  result["subInfo"] = subInfoToJson(mgr->GetSubInfo());
  return result;
}

Json BackendAPI::SaveSubUrl(const std::string& input) {
  const std::string key = NormalizeSubURL(input);
  if (key.empty() || !isSafeSubscriptionURL(key)) return errorResult(kUnsafeSubKeyText);

  struct Remembered {
    std::string subUrl;
    bool hasKey = false;
    std::string statusText;
  } previous;
  {
    std::lock_guard lock(mgr->mu);
    previous = {mgr->settings.SubURL, mgr->subInfo.HasKey, mgr->subInfo.StatusText};
  }

  // The download may outlive its wait (a time-out, a newer key, a reset): then it installs nothing.
  const std::shared_ptr<CommitGate> gate = replacePendingKeyDownload();
  if (startsWith(key, "vless://")) {
    auto parsed = mgr->parseBase64Vless(key);
    if (!parsed || parsed->empty()) return errorResult(kKeyNotFoundText);
    acceptSubKey(key, false);
    return acceptedSubKeyResult(false);
  }

  std::function<ServerListResult()> fetch = [manager = mgr, key, gate]() -> ServerListResult {
    try {
      return manager->FetchServersWithURL(key, gate.get());
    } catch (const std::exception& e) {
      manager->logEvent("PANIC in FetchServersWithURL: %s", e.what());
      return fail(strf("panic in fetch: %s", e.what()));
    }
  };
  const ServerListResult fetched =
      waitBounded(std::string("SaveSubUrl.FetchServersWithURL"), std::move(fetch), timings_.subKeyFetch,
                  [&gate] { return gate->abandon(); })
          .value_or(fail(ErrorKind::TimedOut, kSubKeyFetchTimeoutText));
  if (keyDownloadSuperseded(gate)) return errorResult(kAbandonedDownloadText);
  if (!fetched) mgr->logEvent("Subscription key not confirmed by the service: %s", fetched.error().message.c_str());

  if (fetched && !fetched->empty()) {
    acceptSubKey(key, true);
    background("SaveSubUrl.updatePingsAsync", [manager = mgr] { manager->updatePingsAsync(); });
    return acceptedSubKeyResult(false);
  }
  if (!mgr->ExtractUserUUID(input).empty() || !mgr->ExtractUserUUID(key).empty()) {
    acceptSubKey(key, true);
    // Kept unconfirmed: the page says why (refused, unreachable, ...) and that built-in servers serve.
    Json result = acceptedSubKeyResult(true);
    result["errorKind"] = fetched ? "invalid" : std::string(errorKindName(fetched.error().kind));
    return result;
  }
  {
    std::lock_guard lock(mgr->mu);
    mgr->settings.SubURL = previous.subUrl;
    mgr->subInfo.HasKey = previous.hasKey;
    mgr->subInfo.StatusText = previous.statusText;
  }
  return fetched ? errorResult(kKeyNotFoundText) : errorResult(fetched.error());
}

Json BackendAPI::ClearSub() {
  abandonPendingKeyDownload();
  mgr->stopInternal(false);
  std::lock_guard lock(mgr->mu);
  mgr->forgetSubscriptionKeyLocked();
  mgr->subInfo.HasKey = false;
  mgr->subInfo.StatusText = kNoSubKeyText;
  mgr->servers.clear();
  mgr->rawConfigs.clear();
  std::error_code ec;
  fs::remove(serversCachePath(mgr->appDir), ec);
  fs::remove(rawConfigsCachePath(mgr->appDir), ec);
  mgr->saveSettings();
  return okResult();
}

Json BackendAPI::RefreshSubscription() {
  std::function<ServerListResult()> fetch = [manager = mgr] { return manager->FetchServers(); };
  const auto fetched = waitBounded(std::string("RefreshSubscription.FetchServers"), std::move(fetch), timings_.subRefresh, {});
  Json result;
  if (!fetched) {
    result = Json{{"status", "error"}, {"error", kRefreshTimeoutText}, {"errorKind", "timeout"}};
  } else if (!*fetched) {
    mgr->logEvent("Subscription refresh failed: %s", fetched->error().message.c_str());
    result = Json{{"status", "error"},
                  {"error", fetched->error().message},
                  {"errorKind", std::string(errorKindName(fetched->error().kind))}};
  } else {
    result = Json{{"status", "ok"}, {"servers", serverListToJson(**fetched)}};
  }
  result["subInfo"] = subInfoToJson(mgr->GetSubInfo());
  return result;
}

}  // namespace tavrix
