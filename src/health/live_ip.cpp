// The live public address: the cache, its placeholders, and the refresh that asks three outside
// sources at once (two IP-echo services and a trace page) and keeps the first usable answer.
#include "health/live_ip.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/task.h"
#include "common/text.h"
#include "manager/main_page.h"
#include "manager/page_events.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The answer bodies are small; anything larger is not an echo service's answer.
constexpr std::uint64_t kSourceMaxBody = 64 * 1024;

LiveIpContext liveIpContextLocked(const XrayManager& m) {
  LiveIpContext context;
  context.connected = m.isRunning;
  context.serverIndex = m.settings.SelectedServer;
  context.connectGen = m.connectGen;
  if (context.serverIndex >= 0 && static_cast<std::size_t>(context.serverIndex) < m.servers.size()) {
    const ServerProfile& server = m.servers[static_cast<std::size_t>(context.serverIndex)];
    context.serverAddress = server.Address;
    context.serverCountry = server.Country;
    context.serverCity = server.City;
  }
  return context;
}

LiveIpContext readLiveIpContext(XrayManager& m) {
  std::lock_guard lock(m.mu);
  return liveIpContextLocked(m);
}

bool cacheIsFresh(XrayManager& m, const LiveIpContext& context) {
  std::shared_lock lock(m.ipMu);
  return isFreshLiveIP(m.cachedLiveIP, m.lastIPCheck, context.connected, m.healthClock());
}

// isCheckingIP is 1 for the life of this object.
class CheckingIpFlag {
 public:
  explicit CheckingIpFlag(std::atomic<std::int32_t>& flag) : flag_(flag) { flag_.store(1); }
  ~CheckingIpFlag() { flag_.store(0); }
  CheckingIpFlag(const CheckingIpFlag&) = delete;
  CheckingIpFlag& operator=(const CheckingIpFlag&) = delete;

 private:
  std::atomic<std::int32_t>& flag_;
};

using SourceParser = std::optional<Json> (*)(std::string_view body, const LiveIpContext& context);

struct LiveIpSource {
  const char* name;  // for the log
  std::string url;
  SourceParser parse;
  bool echo;  // an IP-echo service (its usable answer wins at once) rather than the trace page
};

std::vector<LiveIpSource> liveIpSources() {
  const BuildProfile& profile = buildProfile();
  return {{"IP-echo A", std::string(profile.ipEchoAUrl), liveIpFromEchoA, true},
          {"IP-echo B", std::string(profile.ipEchoBUrl), liveIpFromEchoB, true},
          {"trace", std::string(profile.ipTraceUrl), liveIpFromTrace, false}};
}

// One request to a source: a fresh connection, directly or through the tunnel's proxy.
Result<std::string> askSource(const LiveIpSource& source, const std::string& proxy, ms limit,
                              const CancelToken& cancel) {
  HttpRequest request;
  request.url = source.url;
  request.headers = {{"Connection", "close"}};
  request.limits.dial = limit;
  request.limits.tls = ms(0);
  request.limits.headers = ms(0);
  request.limits.total = limit;
  request.limits.maxBody = kSourceMaxBody;
  if (!proxy.empty()) request.proxy = proxy;
  request.cancel = cancel;
  Result<HttpResponse> response = httpRequest(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(strf("answered HTTP %ld", response->status));
  return std::move(response->body);
}

// The answers of one refresh's sources as they come in, and the rule that picks the result: the
// first usable IP-echo answer at once; the trace's once both IP-echo sources failed; the trace's,
// when it came, once the deadline passed.
class SourceRace {
 public:
  void answered(const LiveIpSource& source, Result<std::string> body, const LiveIpContext& context) {
    std::optional<Json> record = body ? source.parse(*body, context) : std::nullopt;
    std::string failure;
    if (!body) failure = body.error().message;
    if (body && !record) failure = "answer not usable";
    std::lock_guard lock(mu_);
    if (!failure.empty()) failures_.push_back(strf("%s: %s", source.name, failure.c_str()));
    if (source.echo) {
      if (record && !winner_) winner_ = std::move(record);
      if (!record) ++echoFailures_;
    } else {
      traceDone_ = true;
      trace_ = std::move(record);
    }
    changed_.notify_all();
  }

  std::optional<Json> result(Clock::time_point deadline, int echoSources) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return winner_ || (echoFailures_ == echoSources && traceDone_); });
    return winner_ ? winner_ : trace_;
  }

  std::string failures() {
    std::lock_guard lock(mu_);
    return failures_.empty() ? std::string("no answer before the deadline") : join(failures_, "; ");
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Json> winner_;  // mu_
  int echoFailures_ = 0;        // mu_
  bool traceDone_ = false;      // mu_
  std::optional<Json> trace_;   // mu_
  std::vector<std::string> failures_;  // mu_
};

// Asks every source at once (the trace page after its delay) and returns the chosen answer;
// nullopt when none was usable. The requests still running are cancelled before it returns.
std::optional<Json> raceLiveIpSources(const LiveIpContext& context, const LiveIpOptions& options,
                                      const CancelToken& lifetime) {
  const std::string proxy = context.connected ? options.tunnelProxy : std::string();
  const Clock::time_point deadline = Clock::now() + options.refreshLimit;
  const CancelToken cancel = lifetime.withDeadline(deadline);
  const std::vector<LiveIpSource> sources = liveIpSources();
  SourceRace race;
  const auto echoSources = static_cast<int>(std::count_if(sources.begin(), sources.end(), [](const LiveIpSource& s) {
    return s.echo;
  }));
  std::vector<std::thread> askers;
  for (const LiveIpSource& source : sources) {
    askers.emplace_back([&, source] {
      const bool asked = runGuarded("refreshLiveIPAsync", [&] {
        if (!source.echo && !cancel.sleepFor(options.traceDelay)) {
          race.answered(source, fail(strf("not asked: %s", cancel.reasonText())), context);
          return;
        }
        race.answered(source, askSource(source, proxy, options.requestLimit, cancel), context);
      });
      if (!asked) race.answered(source, fail("the request faulted"), context);
    });
  }
  std::optional<Json> chosen = race.result(deadline, echoSources);
  cancel.cancel();
  for (std::thread& asker : askers) asker.join();
  if (!chosen) logf("Live IP check: no usable answer (%s)", race.failures().c_str());
  return chosen;
}

enum class RefreshOutcome { Done, Outdated };

// Whether a refresh's answer still belongs to the connection: the same state, server and start.
bool sameConnection(const LiveIpContext& now, const LiveIpContext& measured) {
  return now.connected == measured.connected && now.serverIndex == measured.serverIndex &&
         now.connectGen == measured.connectGen;
}

// Stores a refresh's record unless the connection moved on since `context` was read; then tells
// the page. mu is held across the store, so that no start or stop slips in between the check and
// the write.
RefreshOutcome storeLiveIp(XrayManager& m, const LiveIpContext& context, const Json& record, bool real) {
  {
    std::lock_guard lock(m.mu);
    if (!sameConnection(liveIpContextLocked(m), context)) return RefreshOutcome::Outdated;
    std::unique_lock cache(m.ipMu);
    m.cachedLiveIP = record;
    m.lastIPCheck = real ? m.healthClock() : WallTime{};
  }
  runMainPageScript(pageEventScript(PageEvent::LiveIPUpdated, {toPageJson(record)}));
  return RefreshOutcome::Done;
}

RefreshOutcome refreshLiveIpOnce(XrayManager& m, const CancelToken& lifetime) {
  const LiveIpContext context = readLiveIpContext(m);
  if (cacheIsFresh(m, context)) return RefreshOutcome::Done;
  const CheckingIpFlag checking(m.isCheckingIP);
  const std::optional<Json> answer = raceLiveIpSources(context, m.liveIpOptions, lifetime);
  if (lifetime.cancelled()) return RefreshOutcome::Done;
  const RefreshOutcome outcome =
      storeLiveIp(m, context, answer ? *answer : liveIpUnansweredPlaceholder(context), answer.has_value());
  if (outcome == RefreshOutcome::Outdated) {
    logf("Live IP check: the connection changed while it ran; its answer is dropped and the check runs again");
  }
  return outcome;
}

}  // namespace

Json XrayManager::CheckLiveIP() {
  const LiveIpContext context = readLiveIpContext(*this);
  {
    std::shared_lock lock(ipMu);
    if (isFreshLiveIP(cachedLiveIP, lastIPCheck, context.connected, healthClock())) return cachedLiveIP;
  }
  startLiveIPRefresh();
  return liveIpCheckingPlaceholder(context);
}

Json XrayManager::ForceRefreshLiveIP() {
  {
    std::unique_lock lock(ipMu);
    cachedLiveIP = Json::object();
    lastIPCheck = WallTime{};
  }
  return CheckLiveIP();
}

void XrayManager::refreshLiveIPAsync() {
  std::unique_lock refreshing(ipRefreshMu, std::try_to_lock);
  if (!refreshing.owns_lock()) return;  // a refresh runs already; its answer reaches the page
  try {
    // An answer measured for a connection that has since changed is dropped; the check then runs
    // again for the connection as it is now.
    while (refreshLiveIpOnce(*this, lifetime_) == RefreshOutcome::Outdated) {
    }
  } catch (const std::exception& e) {
    logf("FATAL PANIC in refreshLiveIPAsync: %s", e.what());
  } catch (...) {
    logf("FATAL PANIC in refreshLiveIPAsync: unknown exception");
  }
}

void XrayManager::startLiveIPRefresh() {
  tasks_.go("refreshLiveIPAsync", [this] { refreshLiveIPAsync(); });
}

}  // namespace tavrix
