// The loopback bridge: one accept thread, one short-lived thread per connection. Bound calls are
// queued for the owner thread like any dispatched work and waited for with a limit, so native
// functions run on the UI thread as they do inside WebView2; functions bound for the background
// run on the connection's thread instead.
#include "platform/sim/sim_webview_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url.h"
#include "platform/sim/sim_webview_page.h"

namespace tavrix::sim::webview {

namespace {

// 32 random bytes become 64 hex characters, so "/SECRET/" is 66 characters long.
constexpr std::size_t kSecretBytes = 32;
constexpr int kListenBacklog = 64;
constexpr auto kLinger = std::chrono::milliseconds(200);
// The busy answer is written on the accept thread itself, so this short limit bounds how long one
// turned-away client can hold up the next accept.
constexpr auto kBusyAnswerTime = std::chrono::milliseconds(200);

// Something the page has to do: run a script or, when reload is set, load the document again.
// Callers pass seq as 0, and pushEventLocked() gives the real number.
struct Event {
  std::uint64_t seq = 0;
  bool reload = false;
  std::string script;
};

struct CallOutcome {
  bool ok = false;
  Json result;
  std::string error;
};

// One bound call between the connection thread that waits for it and the owner thread that runs
// it. Guarded by Shared::mu. A call taken back before it started never runs.
struct CallSlot {
  // runCall() moves a slot from Queued to Running to Done; awaitCall() may set Abandoned from
  // Queued or Running. Done and Abandoned are final.
  enum class State { Queued, Running, Done, Abandoned };
  State state = State::Queued;
  CallOutcome outcome;
};

// A bound function and the thread it runs on.
struct Bound {
  platform::BoundFunction fn;
  CallThread thread = CallThread::Owner;
};
using FunctionPtr = std::shared_ptr<const Bound>;

std::string errnoText(const char* what) { return strf("%s: %s", what, std::strerror(errno)); }

// Fills the buffer from the kernel's random source, then writes it as lowercase hex, which needs
// no escaping in a URL path.
Result<std::string> newSecret() {
  unsigned char bytes[kSecretBytes];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    // A signal may interrupt the call before it delivers bytes. A short read is fine too, since
    // the loop asks only for what is left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoText("cannot draw the web view bridge secret (getrandom)"));
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives 'a' (10), then '7'.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  return hex;
}

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Port 0 lets the kernel pick a free port, and getsockname() reads back which one it was. The
// socket is non-blocking so that accept4() returns at once if a connection vanishes between poll
// and accept.
Result<Listener> listenOnLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errnoText("cannot create the web view bridge socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The text is built before close(), which may overwrite errno.
    const std::string error = errnoText("cannot listen on 127.0.0.1 for the web view bridge");
    ::close(fd);
    return fail(error);
  }
  return Listener{fd, ntohs(address.sin_port)};
}

HttpResponse textAnswer(int status, std::string_view text) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

HttpResponse jsonAnswer(const Json& value) {
  return HttpResponse{200, "application/json; charset=utf-8", toPageJson(value)};
}

// A failed call is still answered with status 200; the page tells the two cases apart by "ok".
HttpResponse callAnswer(const CallOutcome& outcome) {
  if (outcome.ok) return jsonAnswer(Json{{"ok", true}, {"result", outcome.result}});
  return jsonAnswer(Json{{"ok", false}, {"error", outcome.error}});
}

CallOutcome failedCall(std::string error) { return CallOutcome{false, nullptr, std::move(error)}; }

// A bound function reports failure by throwing; the page's promise is rejected with the message.
CallOutcome invokeBound(const platform::BoundFunction& fn, const Json& args, std::string_view name) {
  // Nothing may escape from here: the waiting connection needs an outcome in either case, and on
  // the owner thread an exception would leave the slot in Running until the limit.
  try {
    return CallOutcome{true, fn(args), {}};
  } catch (const std::exception& e) {
    return failedCall(e.what());
  } catch (...) {
    // The name is a string_view and may lack a terminating zero, hence the explicit length.
    return failedCall(strf("native function %.*s failed", static_cast<int>(name.size()), name.data()));
  }
}

long long millis(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

}  // namespace

// State common to the Bridge, the accept thread and the connection threads, each holding it by
// shared_ptr. The settings, wake, secret, port and pipe are set before the accept thread starts
// and then read without a lock. listenFd changes again only in stop(), once those threads are done
// with it.
struct Bridge::Shared {
  BridgeSettings settings;
  std::function<void()> wake;
  std::string secret;
  std::uint16_t port = 0;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};  // readable once the bridge stops: wakes every waiting socket

  // Guards the members below it, except the atomic refused, and the state of every CallSlot.
  std::mutex mu;
  // One condition variable serves waiters with different conditions, so signal it with
  // notify_all() and wait with a predicate.
  std::condition_variable changed;  // events, call results, stopping, connections ending
  bool stopping = false;
  int activeConnections = 0;
  std::string html;
  std::vector<std::string> initScripts;
  std::map<std::string, FunctionPtr, std::less<>> functions;
  std::deque<Event> events;
  // Number of the newest event, 0 before the first. It never goes back, not even when the document
  // is replaced, so a page's cursor stays meaningful.
  std::uint64_t lastSeq = 0;
  std::deque<std::function<void()>> queued;
  std::atomic<std::uint64_t> refused{0};

  // The stop pipe is closed only here, because a connection thread may still be polling it while
  // the bridge stops.
  ~Shared() {
    if (listenFd >= 0) ::close(listenFd);
    for (int fd : stopPipe) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string basePath() const { return "/" + secret + "/"; }

  // The caller holds mu. Numbers rise by one, so the deque stays sorted. With keptEvents at 512,
  // adding event 513 drops event 1, and a page asking for events after 0 then starts at 2.
  void pushEventLocked(Event event) {
    event.seq = ++lastSeq;
    events.push_back(std::move(event));
    while (events.size() > settings.keptEvents) events.pop_front();
    changed.notify_all();
  }

  // Queues work for the owner thread; false when the bridge has stopped.
  bool enqueue(std::function<void()> work) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      queued.push_back(std::move(work));
    }
    // Called after mu is released, so the callback may use the bridge itself. The work is already
    // in the queue by then, so the owner finds it when it drains.
    if (wake) wake();
    return true;
  }
};

namespace {

using Shared = Bridge::Shared;

HttpResponse servePage(Shared& shared) {
  std::string html;
  std::vector<std::string> initScripts;
  // The 0 is a placeholder: names and last event number are filled in under the lock below.
  BridgeScriptInput bridge{shared.basePath(), {}, 0};
  {
    // Document, function names and lastSeq are copied under one lock. An event numbered above
    // lastEvent is therefore a change this page does not contain yet; a function bound earlier is
    // already among its names.
    std::lock_guard lock(shared.mu);
    html = shared.html;
    initScripts = shared.initScripts;
    for (const auto& entry : shared.functions) bridge.functionNames.push_back(entry.first);
    bridge.lastEvent = shared.lastSeq;
  }
  return HttpResponse{200, "text/html; charset=utf-8", assemblePage(html, initScripts, bridge)};
}

// The whole value must be a decimal number that fits 64 bits. "12" gives 12; an empty value,
// "12x", "-1" and an overflowing number give nullopt, which the caller answers with 400.
std::optional<std::uint64_t> eventCursor(const HttpRequest& request) {
  const std::string text = queryValue(request.rawQuery(), "after");
  std::uint64_t after = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return after;
}

HttpResponse serveEvents(Shared& shared, const HttpRequest& request) {
  const auto after = eventCursor(request);
  if (!after) return textAnswer(400, "events need ?after=N with the last event number the page has run");
  const auto deadline = Clock::now() + shared.settings.timings.eventWait;
  Json list = Json::array();
  std::unique_lock lock(shared.mu);
  // The predicate is tested before sleeping, so a page that is behind is answered at once: with
  // after=5 and lastSeq 7 it gets events 6 and 7. If the wait runs out, the answer is an empty
  // list, not an error.
  shared.changed.wait_until(lock, deadline, [&] { return shared.stopping || shared.lastSeq > *after; });
  if (shared.stopping) return textAnswer(503, "the web view is closing");
  for (const Event& event : shared.events) {
    if (event.seq <= *after) continue;
    if (event.reload) {
      list.push_back(Json{{"seq", event.seq}, {"reload", true}});
    } else {
      list.push_back(Json{{"seq", event.seq}, {"script", event.script}});
    }
  }
  // The list holds its own copies, so turning it into text need not hold up other threads.
  lock.unlock();
  return jsonAnswer(Json{{"events", std::move(list)}});
}

// Runs on the owner thread, from drainDispatched().
void runCall(const std::weak_ptr<Shared>& weak, const std::shared_ptr<CallSlot>& slot,
             const platform::BoundFunction& fn, const Json& args, const std::string& name) {
  // The work may outlive the bridge's state; then nobody waits for the outcome and the function is
  // not run.
  const auto shared = weak.lock();
  if (!shared) return;
  {
    std::lock_guard lock(shared->mu);
    // The waiter gave up while the call was still in the queue. It has already reported that the
    // function was not run, so it must not run now.
    if (slot->state != CallSlot::State::Queued) return;
    slot->state = CallSlot::State::Running;
  }
  // Runs without mu, because the function may call bind(), evaluate() or dispatch(), which lock
  // it.
  CallOutcome outcome = invokeBound(fn, args, name);
  std::lock_guard lock(shared->mu);
  // If the waiter gave up in the meantime the state is Abandoned, and the result is dropped.
  if (slot->state == CallSlot::State::Running) {
    slot->state = CallSlot::State::Done;
    slot->outcome = std::move(outcome);
  }
  shared->changed.notify_all();
}

// Waits for the owner thread to run the call; gives the call up at the limit or when stopping.
CallOutcome awaitCall(Shared& shared, CallSlot& slot, const std::string& name) {
  const auto limit = shared.settings.timings.callLimit;
  std::unique_lock lock(shared.mu);
  // The limit starts after the work was queued, so time spent in the queue counts as well as the
  // run itself.
  shared.changed.wait_until(lock, Clock::now() + limit,
                            [&] { return slot.state == CallSlot::State::Done || shared.stopping; });
  // Checked before stopping and the limit, so a result that is already there is delivered even if
  // the bridge closes at the same moment.
  if (slot.state == CallSlot::State::Done) return std::move(slot.outcome);
  // Read before the state is overwritten: it decides whether the message says the function never
  // ran or did not finish.
  const bool started = slot.state == CallSlot::State::Running;
  // From Queued this keeps runCall() from starting the function. From Running it only discards the
  // result; the function itself goes on to its end.
  slot.state = CallSlot::State::Abandoned;
  if (shared.stopping) {
    return failedCall(strf("the web view closed before %s %s", name.c_str(), started ? "finished" : "ran"));
  }
  if (started) {
    return failedCall(strf("%s did not finish within %lld ms; its result is dropped", name.c_str(), millis(limit)));
  }
  return failedCall(
      strf("%s was not run: the UI thread did not take the call within %lld ms (is its message "
           "loop running?)",
           name.c_str(), millis(limit)));
}

HttpResponse serveCall(const std::shared_ptr<Shared>& shared, const HttpRequest& request, std::string_view encoded) {
  const std::string name = percentDecode(encoded);
  FunctionPtr fn;
  {
    // The shared_ptr is copied out, so a later bind() of the same name cannot destroy the function
    // while this call uses it.
    std::lock_guard lock(shared->mu);
    auto it = shared->functions.find(name);
    if (it != shared->functions.end()) fn = it->second;
  }
  if (!fn) {
    HttpResponse missing = jsonAnswer(Json{{"ok", false}, {"error", "no native function is bound as " + name}});
    missing.status = 404;
    return missing;
  }
  auto args = parseJson(request.body);
  if (!args || !args->is_array()) return textAnswer(400, "the arguments of a call must be a JSON array");

  // Runs right here with no time limit. stop() waits for this connection, so such a function must
  // be able to return without help from the thread that stops the bridge.
  if (fn->thread == CallThread::Connection) return callAnswer(invokeBound(fn->fn, *args, name));
  // Shared with the queued work, since this thread may give up and return before the owner thread
  // reaches it.
  auto slot = std::make_shared<CallSlot>();
  // The queue lives inside Shared; a strong pointer in queued work would make Shared keep itself
  // alive.
  std::weak_ptr<Shared> weak = shared;
  auto work = [weak, slot, fn, args = std::move(*args), name] { runCall(weak, slot, fn->fn, args, name); };
  if (!shared->enqueue(std::move(work))) return callAnswer(failedCall("the web view is closing"));
  return callAnswer(awaitCall(*shared, *slot, name));
}

HttpResponse answer(const std::shared_ptr<Shared>& shared, const HttpRequest& request) {
  // Must come before routing: it also proves that the path is long enough for the substr() below.
  if (!requestAllowed(request, shared->secret, shared->port)) {
    // fetch_add() returns the old count, so only the first refusal is logged and repeated ones
    // cannot flood the log.
    if (shared->refused.fetch_add(1) == 0) {
      logLine("web view bridge: refused a request without the secret or with a foreign Host or Origin");
    }
    return textAnswer(403, "Forbidden");
  }
  // Skips the secret and its two slashes: "/SECRET/call/save" leaves "call/save", and the
  // document's own path leaves an empty route.
  const std::string_view route = request.path().substr(shared->secret.size() + 2);
  const auto only = [&](std::string_view method) { return request.method == method; };
  if (route.empty()) return only("GET") ? servePage(*shared) : textAnswer(405, "the document is read with GET");
  if (route == "events")
    return only("GET") ? serveEvents(*shared, request) : textAnswer(405, "events are read with GET");
  // "call/" is 5 characters; without a name after it the request falls through to 404.
  if (startsWith(route, "call/") && route.size() > 5) {
    return only("POST") ? serveCall(shared, request, route.substr(5)) : textAnswer(405, "calls are made with POST");
  }
  return textAnswer(404, "Not Found");
}

// Serves a single request on the connection. The stop pipe goes into readRequest() so that a
// closing bridge need not sit out a slow client.
void serveConnection(const std::shared_ptr<Shared>& shared, int fd) {
  const BridgeTimings& timings = shared->settings.timings;
  auto request = readRequest(fd, shared->stopPipe[0], shared->settings.limits, Clock::now() + timings.request);
  // Status 0 marks a failure that gets no answer; other read errors carry the status to send.
  if (!request && request.error().status == 0) {
    ::close(fd);
    return;
  }
  const HttpResponse response =
      request ? answer(shared, *request) : textAnswer(request.error().status, request.error().reason);
  writeResponse(fd, response, Clock::now() + timings.request);
  closeGracefully(fd, kLinger);
}

// Counts a connection in; false when the bridge is at its limit or stopping.
bool admitConnection(Shared& shared) {
  std::lock_guard lock(shared.mu);
  // Tested under the same lock that stop() uses to set stopping, so from then on the count can
  // only fall.
  if (shared.stopping || shared.activeConnections >= shared.settings.maxConnections) return false;
  ++shared.activeConnections;
  return true;
}

// Wakes stop(), which waits for the count to reach zero.
void releaseConnection(Shared& shared) {
  std::lock_guard lock(shared.mu);
  --shared.activeConnections;
  shared.changed.notify_all();
}

// The connection is counted before its thread exists, so stop() cannot overlook one that is just
// starting.
void startConnection(const std::shared_ptr<Shared>& shared, int fd) {
  if (!admitConnection(*shared)) {
    writeResponse(fd, textAnswer(503, "the web view bridge is busy"), Clock::now() + kBusyAnswerTime);
    ::close(fd);
    return;
  }
  try {
    goTask("web view bridge connection", [shared, fd] {
      // Gives the place back however serveConnection() ends, even by an exception. The lambda's
      // own shared_ptr keeps the reference valid.
      struct Release {
        Shared& shared;
        ~Release() { releaseConnection(shared); }
      } release{*shared};
      serveConnection(shared, fd);
    });
  } catch (const std::exception& e) {
    logf("web view bridge: cannot start a thread for a connection: %s", e.what());
    ::close(fd);
    // The task never ran, so its Release did not either; the count is returned here.
    releaseConnection(*shared);
  }
}

// Waits for the next connection; false when the bridge stops.
bool waitForConnection(const Shared& shared, std::chrono::milliseconds timeout) {
  for (;;) {
    pollfd fds[2] = {{shared.listenFd, POLLIN, 0}, {shared.stopPipe[0], POLLIN, 0}};
    const int count = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (count < 0 && errno == EINTR) continue;
    // The stop pipe wins even when a connection is waiting too.
    return (fds[1].revents & POLLIN) == 0;
  }
}

void acceptLoop(const std::shared_ptr<Shared>& shared) {
  auto wait = std::chrono::milliseconds(-1);
  while (waitForConnection(*shared, wait)) {
    wait = std::chrono::milliseconds(-1);
    const int fd = ::accept4(shared->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      startConnection(shared, fd);
      continue;
    }
    // Passing conditions: a signal, or a client that left before it was accepted. The loop simply
    // goes back to waiting.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
    // Out of descriptors or memory: wait a little instead of spinning, then try again.
    logf("web view bridge: accept failed: %s", std::strerror(errno));
    wait = std::chrono::milliseconds(100);
  }
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the answer's timing
// does not tell how much of a guess was right. The length is compared openly, as it is no secret.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool requestAllowed(const HttpRequest& request, std::string_view secret, std::uint16_t port) {
  const std::string host = strf("127.0.0.1:%u", static_cast<unsigned>(port));
  const auto hosts = request.headerValues("host");
  if (hosts.size() != 1 || hosts.front() != host) return false;
  const auto origins = request.headerValues("origin");
  // A missing Origin is accepted, since browsers leave it out when simply opening a page. If there
  // is one, it must be the bridge's own.
  if (origins.size() > 1 || (origins.size() == 1 && origins.front() != "http://" + host)) return false;
  const std::string_view path = request.path();
  // For a 64-character secret the path needs at least 66 characters, with slashes at index 0 and
  // 65. This length check keeps the indexing below in range.
  if (secret.empty() || path.size() < secret.size() + 2) return false;
  if (path.front() != '/' || path[secret.size() + 1] != '/') return false;
  return constantTimeEqual(path.substr(1, secret.size()), secret);
}

// Prepares everything the threads read before the accept thread starts. On an early return ~Shared
// closes whatever was opened by then.
Result<std::unique_ptr<Bridge>> Bridge::start(std::function<void()> wake, BridgeSettings settings) {
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  shared->wake = std::move(wake);
  auto secret = newSecret();
  if (!secret) return std::unexpected(secret.error());
  shared->secret = std::move(*secret);
  if (::pipe2(shared->stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(errnoText("cannot create the web view bridge's stop pipe"));
  }
  auto listener = listenOnLoopback();
  if (!listener) return std::unexpected(listener.error());
  shared->listenFd = listener->fd;
  shared->port = listener->port;

  std::unique_ptr<Bridge> bridge(new Bridge(shared));
  try {
    bridge->acceptor_.go("web view bridge", [shared] { acceptLoop(shared); });
  } catch (const std::exception& e) {
    return fail(strf("cannot start the web view bridge thread: %s", e.what()));
  }
  return bridge;
}

Bridge::Bridge(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return shared_->port; }

const std::string& Bridge::secret() const { return shared_->secret; }

std::string Bridge::pageUrl() const {
  return strf("http://127.0.0.1:%u%s", static_cast<unsigned>(shared_->port), shared_->basePath().c_str());
}

// Pushes no event: the script is part of documents served from now on and does not reach a page
// already loaded.
void Bridge::addInitScript(std::string_view script) {
  std::lock_guard lock(shared_->mu);
  shared_->initScripts.emplace_back(script);
}

void Bridge::bind(std::string_view name, platform::BoundFunction fn, CallThread thread) {
  std::lock_guard lock(shared_->mu);
  // A later binding of the same name replaces the earlier one.
  shared_->functions.insert_or_assign(std::string(name), std::make_shared<const Bound>(Bound{std::move(fn), thread}));
  // A page that is already running gets the function too.
  shared_->pushEventLocked(Event{0, false, defineFunctionScript(name)});
}

void Bridge::setHtml(std::string_view html) {
  // The new document and its reload event appear together. If the reload is event 9, a page served
  // afterwards carries a last event of at least 9 and so already accounts for it.
  std::lock_guard lock(shared_->mu);
  shared_->html = html;
  shared_->pushEventLocked(Event{0, true, {}});
}

void Bridge::evaluate(std::string_view script) {
  std::lock_guard lock(shared_->mu);
  shared_->pushEventLocked(Event{0, false, std::string(script)});
}

void Bridge::dispatch(std::function<void()> work) {
  if (!shared_->enqueue(std::move(work))) logLine("web view: work dispatched after the view closed is dropped");
}

void Bridge::drainDispatched() {
  std::deque<std::function<void()>> work;
  {
    // Takes the whole queue and runs it without mu, so the work may call back into the bridge.
    // Anything it dispatches lands in the fresh queue, with its own wake, and waits for the next
    // drain.
    std::lock_guard lock(shared_->mu);
    work.swap(shared_->queued);
  }
  for (auto& item : work) runGuarded("web view dispatched work", item);
}

void Bridge::stop() {
  // Declared outside the lock so that the dropped work is destroyed after mu is released;
  // destructors of what it captured may then use the bridge.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    // A second caller returns at once and does not wait for the first to finish.
    if (shared_->stopping) return;
    shared_->stopping = true;
    dropped.swap(shared_->queued);
  }
  // Wakes calls and event requests that wait on the condition variable; the pipe byte below wakes
  // the threads that wait in poll.
  shared_->changed.notify_all();
  const char byte = 1;
  while (::write(shared_->stopPipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The accept thread ends first, so nothing uses the listening socket when it is closed below.
  acceptor_.join();
  std::unique_lock lock(shared_->mu);
  // Calls queued for the owner thread give up once stopping is set, so this wait does not deadlock
  // on them when the owner itself calls stop().
  shared_->changed.wait(lock, [&] { return shared_->activeConnections == 0; });
  ::close(shared_->listenFd);
  // Keeps ~Shared from closing the same number again, which may belong to another file by then.
  shared_->listenFd = -1;
}

}  // namespace tavrix::sim::webview
