// The simulated web view: its HTTP reading with limits, the bridge's refusal of foreign requests,
// bound calls carried to the owner thread, evaluated scripts and document replacement, the served
// document, the browser command line, argument conversion, and the whole view with the window
// model and a real headless Chromium. Every socket here is on 127.0.0.1 or a socketpair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/sim/sim_webview_bridge.h"
#include "platform/sim/sim_webview_browser.h"
#include "platform/sim/sim_webview_http.h"
#include "platform/sim/sim_webview_page.h"
#include "platform/webview.h"
#include "platform/window.h"
#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrix::sim::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// --- sockets ---

struct SocketPair {
  int client = -1;
  int server = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    server = fds[1];
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  // The texts sent here are small enough for the socket buffer, so one write takes the whole text
  // before anybody reads; a short write fails the test.
  void send(std::string_view text) const { ASSERT_EQ(::write(client, text.data(), text.size()), ssize_t(text.size())); }
};

// A connection to 127.0.0.1:port whose reads give up after 10 s, so a bridge that never answers
// fails the test instead of hanging it; -1 when nothing accepts there.
int openConnection(std::uint16_t port) {
  const int fd = tavrix::testing::connectLoopback(port);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// End of stream, a read error and the receive timeout all end the loop alike, and what arrived
// until then is returned. A server that says nothing therefore gives an empty string.
std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Answer {
  int status = 0;  // 0: no answer (connection refused or closed without one)
  std::string body;
};

// The status sits right after the nine characters of "HTTP/1.1 ": from "HTTP/1.1 403 Forbidden",
// substr(9, 3) takes "403". Twelve characters are the least that holds it. Text that is shorter or
// starts otherwise leaves status 0.
Answer parseAnswer(const std::string& text) {
  Answer answer;
  if (text.size() < 12 || !startsWith(text, "HTTP/1.1 ")) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  const std::size_t bodyAt = text.find("\r\n\r\n");
  if (bodyAt != std::string::npos) answer.body = text.substr(bodyAt + 4);
  return answer;
}

// Sends one raw request to 127.0.0.1:port and reads the answer until the server closes.
Answer roundTrip(std::uint16_t port, const std::string& request) {
  const int fd = openConnection(port);
  // A refused connection gives status 0, which the tests of a stopped bridge and a destroyed view
  // look for.
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Answer answer = parseAnswer(readAll(fd));
  ::close(fd);
  return answer;
}

struct Header {
  std::string name, value;
};

// Headers go out exactly as given, so a test can leave out Host or send it twice. A POST states
// its length even when the body is empty.
std::string requestText(std::string_view method, std::string_view path, const std::vector<Header>& headers,
                        std::string_view body = {}) {
  // A string_view need not end in a null character, so the lengths are passed along with the
  // pointers.
  std::string text = strf("%.*s %.*s HTTP/1.1\r\n", int(method.size()), method.data(), int(path.size()), path.data());
  for (const auto& h : headers) text += h.name + ": " + h.value + "\r\n";
  if (!body.empty() || method == "POST") text += strf("Content-Length: %zu\r\n", body.size());
  text += "\r\n";
  text.append(body);
  return text;
}

// The request line and headers of a request text, as parseRequestHead takes them.
std::string headOf(const std::string& text) { return text.substr(0, text.find("\r\n\r\n")); }

// --- reading requests ---

HttpLimits smallLimits() { return HttpLimits{.maxHeadBytes = 256, .maxBodyBytes = 64}; }

TEST(WebViewHttpTest, ParsesTheRequestLineHeadersAndTarget) {
  // The head mixes cases on purpose: the Host value has blanks on both sides that must be trimmed,
  // X-A and x-a are one header with two values in order, and %20 must stay encoded in path().
  auto request = parseRequestHead("POST /abc/call/x%20y?after=3 HTTP/1.1\r\nHost:  127.0.0.1:80 \r\nX-A: 1\r\nx-a: 2");
  ASSERT_TRUE(request.has_value()) << request.error().reason;
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path(), "/abc/call/x%20y");
  EXPECT_EQ(request->rawQuery(), "after=3");
  EXPECT_THAT(request->headerValues("host"), ElementsAre("127.0.0.1:80"));
  EXPECT_THAT(request->headerValues("x-a"), ElementsAre("1", "2"));
}

TEST(WebViewHttpTest, RefusesMalformedHeadsWithTheirStatus) {
  // Each row breaks one rule of the request line or of a header line. A well-formed line with
  // another protocol version is told apart from the malformed ones by 505.
  const struct {
    const char* head;
    int status;
  } cases[] = {
      {"", 400},
      {"GET /", 400},
      {"GET  / HTTP/1.1", 400},
      {"GET / HTTP/1.1 extra", 400},
      {"G(T / HTTP/1.1", 400},
      {"GET http://127.0.0.1/ HTTP/1.1", 400},
      {"GET /a\x01 HTTP/1.1", 400},
      {"GET / HTTP/2.0", 505},
      {"GET / HTTP/1.1\r\nHost 127.0.0.1", 400},
      {"GET / HTTP/1.1\r\nBad Name: x", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded", 400},
      {"GET / HTTP/1.1\r\nHost: a\x01z", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto request = parseRequestHead(c.head);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().status, c.status);
  }
}

TEST(WebViewHttpTest, ReadsABodyOfContentLengthAndNothingMore) {
  SocketPair pair;
  // Content-Length covers "hello"; the nine bytes after it arrive in the same write and must not
  // end up in the body.
  pair.send("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello and more");
  // The second argument is a descriptor that interrupts the wait, and -1 means there is none. The
  // deadline is a point in time for the whole request, not a timeout for one read.
  auto request = readRequest(pair.server, -1, smallLimits(), Clock::now() + 2s);
  ASSERT_TRUE(request.has_value()) << request.error().reason;
  EXPECT_EQ(request->body, "hello");
}

TEST(WebViewHttpTest, ReadsARequestThatArrivesInPieces) {
  SocketPair pair;
  std::thread writer([&] {
    // The cuts fall inside the version, a header name, the blank line that ends the head, and the
    // body. The reader must find "\r\n\r\n" across two reads and then go on until "ab" and "cd"
    // make up the four announced bytes.
    for (std::string_view piece : {"POST /x HT", "TP/1.1\r\nContent-Le", "ngth: 4\r\n\r", "\nab", "cd"}) {
      pair.send(piece);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto request = readRequest(pair.server, -1, smallLimits(), Clock::now() + 5s);
  // Joined before the assertion, because ASSERT_ returns from the test and destroying a running
  // std::thread ends the process.
  writer.join();
  ASSERT_TRUE(request.has_value()) << request.error().reason;
  EXPECT_EQ(request->body, "abcd");
}

TEST(WebViewHttpTest, RefusesRequestsBeyondItsLimits) {
  // smallLimits() allows 256 bytes of head and 64 of body. 300 characters of header pass the first
  // limit whether or not the head ends. A length of 65 is refused from the header alone, as no
  // body is sent. A head that stops early but stays within the limit is a plain 400.
  const struct {
    const char* label;
    std::string text;
    int status;
  } cases[] = {
      {"head too large", "GET /x HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"head never ends", "GET /x HTTP/1.1\r\nX: " + std::string(300, 'a'), 431},
      {"body too large", "POST /x HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413},
      {"chunked body", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length not a number", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", 400},
      {"body shorter than announced", "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", 400},
      {"head cut short", "GET /x HTTP/1.1\r\nHost: a", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SocketPair pair;
    pair.send(c.text);
    ::shutdown(pair.client, SHUT_WR);  // the peer sends nothing more
    // With the sending side shut down, a short head or body shows as end of stream, so the reader
    // answers 400 at once and does not wait for its deadline.
    auto request = readRequest(pair.server, -1, smallLimits(), Clock::now() + 2s);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().status, c.status) << request.error().reason;
  }
}

TEST(WebViewHttpTest, GivesUpAtTheDeadlineOrWhenStopped) {
  {
    SocketPair pair;
    pair.send("GET /x HTTP/1.1\r\n");
    // Part of a head has arrived and the peer keeps the connection open, so the deadline is what
    // ends the wait, and the peer is told 408.
    auto request = readRequest(pair.server, -1, smallLimits(), Clock::now() + 50ms);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().status, 408);
  }
  {
    SocketPair pair;
    SocketPair stop;
    stop.send("x");  // the stop descriptor is readable
    // The deadline is far away, so a reader that ignored the stop descriptor would come back with
    // 408 after ten seconds and not with 0.
    auto request = readRequest(pair.server, stop.server, smallLimits(), Clock::now() + 10s);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().status, 0) << "nobody to answer while stopping";
  }
  {
    SocketPair pair;
    ::shutdown(pair.client, SHUT_WR);
    auto request = readRequest(pair.server, -1, smallLimits(), Clock::now() + 2s);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().status, 0) << "a peer that sent nothing gets no answer";
  }
}

TEST(WebViewHttpTest, AnswersCarryTheirLengthAndKeepTheAddressPrivate) {
  const std::string text = formatResponse(HttpResponse{403, "text/plain", "no"});
  EXPECT_TRUE(startsWith(text, "HTTP/1.1 403 Forbidden\r\n"));
  // The page's address contains the secret. no-referrer keeps it out of the Referer header of
  // requests the page makes, and no-store keeps the answer out of caches. The closed connection is
  // also what ends readAll.
  for (const char* header : {"Content-Length: 2\r\n", "Cache-Control: no-store\r\n", "Referrer-Policy: no-referrer\r\n",
                             "Connection: close\r\n"}) {
    EXPECT_THAT(text, HasSubstr(header));
  }
  EXPECT_TRUE(endsWith(text, "\r\n\r\nno"));
}

// --- which requests may reach the bridge ---

TEST(WebViewBridgeAccessTest, OnlyTheSecretWithLoopbackHostAndOriginPasses) {
  const std::string secret(64, 'a');
  const std::string good = "/" + secret + "/call/x";
  // The refused rows are near misses. The longer secret has 65 characters and begins with the
  // right one, so comparing a prefix without the slash after it would let it in; the shorter one
  // has 63. A missing Origin is accepted, but one that is present must match scheme, host and
  // port. Host must be there exactly once.
  const struct {
    const char* label;
    std::string path;
    std::vector<Header> headers;
    bool allowed;
  } cases[] = {
      {"all right, no Origin", good, {{"Host", "127.0.0.1:4242"}}, true},
      {"all right, with Origin", good, {{"Host", "127.0.0.1:4242"}, {"Origin", "http://127.0.0.1:4242"}}, true},
      {"the document", "/" + secret + "/", {{"Host", "127.0.0.1:4242"}}, true},
      {"no secret", "/call/x", {{"Host", "127.0.0.1:4242"}}, false},
      {"secret without the slash after it", "/" + secret, {{"Host", "127.0.0.1:4242"}}, false},
      {"another secret", "/" + std::string(64, 'b') + "/call/x", {{"Host", "127.0.0.1:4242"}}, false},
      {"a longer secret", "/" + secret + "a/call/x", {{"Host", "127.0.0.1:4242"}}, false},
      {"a shorter secret", "/" + secret.substr(1) + "/call/x", {{"Host", "127.0.0.1:4242"}}, false},
      {"secret in the query only", "/call/x?" + secret, {{"Host", "127.0.0.1:4242"}}, false},
      {"no Host", good, {}, false},
      {"two Hosts", good, {{"Host", "127.0.0.1:4242"}, {"Host", "127.0.0.1:4242"}}, false},
      {"Host without port", good, {{"Host", "127.0.0.1"}}, false},
      {"Host on another port", good, {{"Host", "127.0.0.1:4243"}}, false},
      {"Host localhost", good, {{"Host", "localhost:4242"}}, false},
      {"Host of a web site", good, {{"Host", "tavrix.example"}}, false},
      {"Origin of a web site", good, {{"Host", "127.0.0.1:4242"}, {"Origin", "http://tavrix.example"}}, false},
      {"Origin null", good, {{"Host", "127.0.0.1:4242"}, {"Origin", "null"}}, false},
      {"Origin https", good, {{"Host", "127.0.0.1:4242"}, {"Origin", "https://127.0.0.1:4242"}}, false},
      {"Origin on another port", good, {{"Host", "127.0.0.1:4242"}, {"Origin", "http://127.0.0.1:1"}}, false},
      {"two Origins",
       good,
       {{"Host", "127.0.0.1:4242"}, {"Origin", "http://127.0.0.1:4242"}, {"Origin", "http://127.0.0.1:4242"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = parseRequestHead(headOf(requestText("GET", c.path, c.headers)));
    // Every head here is well formed, so a refusal can come from requestAllowed and not from the
    // parser.
    ASSERT_TRUE(request.has_value()) << request.error().reason;
    EXPECT_EQ(requestAllowed(*request, secret, 4242), c.allowed);
  }
}

// --- the bridge over a real loopback socket ---

// Stands in for the UI thread: drains the bridge's queue whenever the bridge wakes it, unless a
// test holds it (a UI thread that does not pump messages).
class OwnerThread {
 public:
  // thread_ is the last member, so the mutex, the condition variable and the flags are ready
  // before run() starts to use them.
  OwnerThread() : thread_([this] { run(); }) {}
  ~OwnerThread() { stop(); }

  std::function<void()> waker() {
    // The bridge may call this from its own threads. It just notes the wake and leaves the
    // draining to run(), so that bound functions run on the owner thread.
    return [this] {
      std::lock_guard lock(mu_);
      woken_ = true;
      ++wakes_;
      cv_.notify_all();
    };
  }
  // Waits until the bridge has woken the owner `count` times in all (work was queued).
  bool waitForWakes(int count) {
    std::unique_lock lock(mu_);
    // wakes_ counts up and draining does not reset it, so a wake that came before this call counts
    // too. The time limit turns a missing wake into false and not a hang.
    return cv_.wait_for(lock, 5s, [&] { return wakes_ >= count; });
  }
  void attach(Bridge* bridge) {
    std::lock_guard lock(mu_);
    bridge_ = bridge;
  }
  // Holding keeps run() from starting another drain, but does not interrupt one that is under way.
  void hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    // Counts as a wake, so that run() drains on release without waiting for more work to be
    // queued.
    woken_ = true;
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }
  // Can be called twice: TearDown stops the thread first, and the destructor then finds nothing to
  // join.
  void stop() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || (woken_ && !held_ && bridge_ != nullptr); });
      // Quitting comes before pending work, so what is still queued is not drained by this thread.
      if (quit_) return;
      // Cleared before the drain and under the lock. A wake that arrives during the drain sets it
      // again and causes another round; clearing it afterwards would lose that wake.
      woken_ = false;
      Bridge* bridge = bridge_;
      // Drained work may queue more work, which calls the waker and takes mu_; holding the lock
      // here would then deadlock.
      lock.unlock();
      bridge->drainDispatched();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false, held_ = false, quit_ = false;
  int wakes_ = 0;
  // Not owned. The fixture owns the bridge and joins this thread before it destroys it.
  Bridge* bridge_ = nullptr;
  std::thread thread_;
};

BridgeSettings quickSettings() {
  BridgeSettings settings;
  // The event wait is short, so that asking for events when there are none costs a tenth of a
  // second. The call limit stays under the ten seconds after which openConnection stops reading,
  // so a late call still gets its error to the client.
  settings.timings = BridgeTimings{.request = 2s, .eventWait = 100ms, .callLimit = 5s};
  return settings;
}

class WebViewBridgeTest : public ::testing::Test {
 protected:
  void start(BridgeSettings settings = quickSettings()) {
    auto started = Bridge::start(owner_.waker(), settings);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    bridge_ = std::move(*started);
    owner_.attach(bridge_.get());
  }
  void TearDown() override {
    // The owner may be inside drainDispatched, so its thread is joined before the bridge goes
    // away.
    owner_.stop();
    bridge_.reset();
  }

  std::string host() const { return strf("127.0.0.1:%u", unsigned(bridge_->port())); }
  std::string base() const { return "/" + bridge_->secret() + "/"; }
  std::vector<Header> goodHeaders() const { return {{"Host", host()}, {"Origin", "http://" + host()}}; }

  Answer call(std::string_view name, std::string_view args) {
    return roundTrip(bridge_->port(), requestText("POST", base() + "call/" + std::string(name), goodHeaders(), args));
  }
  // A bound function that fails still answers 200 and reports the failure as "ok": false in the
  // body; other statuses mean that the request itself was refused.
  Json callJson(std::string_view name, std::string_view args) {
    const Answer answer = call(name, args);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto json = parseJson(answer.body);
    return json ? *json : Json();
  }
  // Asks for events with a sequence number above `after`. With none queued the bridge holds the
  // request for up to eventWait, so this call can block that long.
  Json events(std::uint64_t after) {
    const Answer answer = roundTrip(
        bridge_->port(),
        requestText("GET", base() + strf("events?after=%llu", (unsigned long long)after), {{"Host", host()}}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto json = parseJson(answer.body);
    return json ? (*json)["events"] : Json();
  }

  // Declared before bridge_ and so destroyed after it, because the waker handed to the bridge
  // points into this object.
  OwnerThread owner_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(WebViewBridgeTest, PublishesALoopbackAddressWithAFreshSecret) {
  start();
  EXPECT_EQ(bridge_->secret().size(), 64u);
  EXPECT_EQ(bridge_->secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(bridge_->pageUrl(), "http://" + host() + base());
  // Runs beside the first bridge, so the two ports must differ. Nothing is called through it, so
  // it gets no waker.
  auto other = Bridge::start(nullptr, quickSettings());
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->secret(), bridge_->secret());
  EXPECT_NE((*other)->port(), bridge_->port());
}

TEST_F(WebViewBridgeTest, RefusedRequestsGet403AndCallNothing) {
  start();
  // Atomic because the bound function counts on the owner thread while the test reads here.
  std::atomic<int> calls{0};
  bridge_->bind("record", [&](const Json&) {
    ++calls;
    return Json();
  });
  const std::string path = base() + "call/record";
  const struct {
    const char* label;
    std::string path;
    std::vector<Header> headers;
  } refused[] = {
      {"no secret", "/call/record", goodHeaders()},
      {"wrong secret", "/" + std::string(64, '0') + "/call/record", goodHeaders()},
      {"foreign Host", path, {{"Host", "tavrix.example"}, {"Origin", "http://" + host()}}},
      {"localhost Host", path, {{"Host", strf("localhost:%u", unsigned(bridge_->port()))}}},
      {"foreign Origin", path, {{"Host", host()}, {"Origin", "http://tavrix.example"}}},
      {"no Host at all", path, {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(roundTrip(bridge_->port(), requestText("POST", c.path, c.headers, "[]")).status, 403);
  }
  // Reading the document is guarded like calling a function.
  EXPECT_EQ(roundTrip(bridge_->port(), requestText("GET", base(), {{"Host", "tavrix.example"}})).status, 403);
  EXPECT_EQ(calls.load(), 0);
  // The same call with the right secret, Host and Origin goes through.
  EXPECT_EQ(callJson("record", "[]"), Json({{"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(WebViewBridgeTest, BoundCallsRunOnTheOwnerThreadWithTheirArguments) {
  start();
  // Written on the owner thread and read after the reply has come, which cannot be sent before the
  // function has returned.
  std::thread::id ranOn;
  bridge_->bind("echo", [&](const Json& args) {
    ranOn = std::this_thread::get_id();
    return Json{{"args", args}};
  });
  EXPECT_EQ(callJson("echo", R"([1,"zwei",[3],{"v":null}])"),
            Json::parse(R"({"ok":true,"result":{"args":[1,"zwei",[3],{"v":null}]}})"));
  EXPECT_EQ(ranOn, owner_.id());
  // A later binding of the same name replaces the earlier one; names may need escaping.
  bridge_->bind("echo", [](const Json&) { return Json("second"); });
  bridge_->bind("with space", [](const Json&) { return Json(true); });
  EXPECT_EQ(callJson("echo", "[]")["result"], "second");
  // The name in the path is decoded before the lookup, so %20 finds the binding with a blank.
  EXPECT_EQ(callJson("with%20space", "[]")["result"], true);
}

TEST_F(WebViewBridgeTest, FailedAndMalformedCallsSayWhy) {
  start();
  std::atomic<int> calls{0};
  // The return type is spelled out because a body that just throws would be deduced as void.
  bridge_->bind("fail", [&](const Json&) -> Json {
    ++calls;
    throw std::runtime_error("the key is not valid");
  });
  EXPECT_EQ(callJson("fail", "[]"), Json({{"ok", false}, {"error", "the key is not valid"}}));
  EXPECT_EQ(calls.load(), 1);

  // The first two rows name a function that is bound, so the 400 comes from the arguments, and the
  // counter must stay at 1: arguments are checked before anything runs.
  const struct {
    const char* label;
    std::string name, args;
    int status;
  } cases[] = {
      {"arguments not JSON", "fail", "[1,", 400},
      {"arguments not a list", "fail", R"({"a":1})", 400},
      {"unknown function", "missing", "[]", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(call(c.name, c.args).status, c.status);
  }
  EXPECT_THAT(call("missing", "[]").body, HasSubstr("no native function is bound as missing"));
  EXPECT_EQ(calls.load(), 1);

  // A known path with the wrong method gets 405, in both directions: GET on a call and POST on the
  // document. A path the bridge does not know gets 404, even behind the right secret.
  const std::string path = base() + "call/fail";
  EXPECT_EQ(roundTrip(bridge_->port(), requestText("GET", path, goodHeaders())).status, 405);
  EXPECT_EQ(roundTrip(bridge_->port(), requestText("POST", base(), goodHeaders(), "[]")).status, 405);
  EXPECT_EQ(roundTrip(bridge_->port(), requestText("GET", base() + "other", goodHeaders())).status, 404);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(WebViewBridgeTest, ACallTheOwnerDoesNotTakeInTimeFailsAndNeverRuns) {
  auto settings = quickSettings();
  settings.timings.callLimit = 100ms;
  start(settings);
  std::atomic<int> calls{0};
  bridge_->bind("connect", [&](const Json&) {
    ++calls;
    return Json();
  });
  // The call is queued but nobody drains it, so after 100 ms the waiting connection gives up and
  // answers with the error.
  owner_.hold(true);
  const Json reply = callJson("connect", "[]");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("connect was not run"));

  // Once the owner pumps again, the abandoned call is dropped, and later work still runs.
  std::promise<void> marker;
  // Queued behind the abandoned call. Work runs in order, so once the marker has run, the call has
  // had its turn, and a count of 0 shows that it was skipped.
  bridge_->dispatch([&] { marker.set_value(); });
  owner_.hold(false);
  ASSERT_EQ(marker.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(WebViewBridgeTest, BackgroundCallsRunOnTheirConnectionWhileTheOwnerIsBusy) {
  auto settings = quickSettings();
  settings.timings.callLimit = 100ms;
  start(settings);
  std::thread::id ranOn;
  // The function takes 300 ms against a limit of 100 ms and still succeeds: the limit applies to
  // calls that go through the owner, not to those bound to the connection's thread.
  bridge_->bind(
      "diagnose",
      [&](const Json& args) {
        ranOn = std::this_thread::get_id();
        std::this_thread::sleep_for(300ms);  // longer than the owner's call limit
        return Json{{"args", args}};
      },
      CallThread::Connection);
  owner_.hold(true);  // the UI thread is busy: a background call does not need it
  EXPECT_EQ(callJson("diagnose", "[7]"), Json::parse(R"({"ok":true,"result":{"args":[7]}})"));
  EXPECT_NE(ranOn, owner_.id());
  // Not the test's thread either, so the function ran on a thread of the bridge.
  EXPECT_NE(ranOn, std::this_thread::get_id());
  owner_.hold(false);
}

TEST_F(WebViewBridgeTest, ACallThatRunsPastTheLimitFailsAndItsResultIsDropped) {
  auto settings = quickSettings();
  settings.timings.callLimit = 500ms;  // ample for the owner to take the call; it then blocks
  start(settings);
  std::promise<void> release;
  // A shared future is copied into the function, so it can wait on its own copy without touching
  // the test's locals.
  auto released = release.get_future().share();
  bridge_->bind("slow", [released](const Json&) {
    released.wait();
    return Json("late");
  });
  // Returns while the function is still blocked. Here the owner did take the call, so the error
  // says that it did not finish, where a call left in the queue is reported as not run.
  const Json reply = callJson("slow", "[]");
  // Needed before the test ends: TearDown joins the owner thread, which is waiting inside the
  // function until this.
  release.set_value();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("slow did not finish"));
}

TEST_F(WebViewBridgeTest, StoppingFailsWaitingCallsAndClosesThePort) {
  start();
  std::atomic<int> calls{0};
  bridge_->bind("connect", [&](const Json&) {
    ++calls;
    return Json();
  });
  owner_.hold(true);
  std::promise<Json> reply;
  // The call blocks until it is answered, so it needs its own thread while this one stops the
  // bridge.
  std::thread caller([&] { reply.set_value(callJson("connect", "[]")); });
  // The wake proves that the call is in the queue. Stopping earlier could refuse the connection
  // and test something else.
  ASSERT_TRUE(owner_.waitForWakes(1)) << "the call was never queued";
  // Fails the waiting call at once, which is what lets the caller's thread finish; its limit would
  // otherwise be five seconds.
  bridge_->stop();
  caller.join();
  const Json answer = reply.get_future().get();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("the web view closed before connect ran"));
  // The owner may drain again, but the call was dropped when the bridge stopped, so the count
  // stays 0.
  owner_.hold(false);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(roundTrip(bridge_->port(), requestText("GET", base(), goodHeaders())).status, 0) << "nobody listens";
  bridge_->stop();  // idempotent
}

TEST_F(WebViewBridgeTest, DispatchedWorkRunsInOrderOnTheOwnerAndNotAfterStop) {
  start();
  std::mutex mu;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  // The last task's final act is the signal, and the promise lives as long as the task: the
  // test may end while the owner thread is still returning from set_value.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  for (int i = 0; i < 5; ++i) {
    // The index and the promise are copied for each task; the lock and the lists are shared by
    // reference.
    bridge_->dispatch([&, i, done] {
      {
        std::lock_guard lock(mu);
        ran.push_back(i);
        threads.push_back(std::this_thread::get_id());
      }
      if (i == 4) done->set_value();
    });
  }
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  // Read without the lock: the fifth task fills in its entries before it sets the promise, and the
  // wait above has seen that.
  EXPECT_THAT(ran, ElementsAre(0, 1, 2, 3, 4));
  for (const auto& id : threads) EXPECT_EQ(id, owner_.id());

  bool late = false;
  bridge_->stop();
  bridge_->dispatch([&] { late = true; });
  // Called here directly, so the result does not depend on whether the owner thread is woken after
  // a stop.
  bridge_->drainDispatched();
  EXPECT_FALSE(late);
}

TEST_F(WebViewBridgeTest, EvaluatedScriptsAndReloadsReachPagesInOrder) {
  auto settings = quickSettings();
  settings.timings.eventWait = 10s;  // a waiting page must be answered by the event, not the timeout
  start(settings);
  // Scripts and document replacements share one numbering: the two scripts take 1 and 2, the
  // reload 3 and the next script 4. A page can thus tell which scripts belong to the document
  // after the reload.
  bridge_->evaluate("a()");
  bridge_->evaluate("b()");
  bridge_->setHtml("<p>new</p>");
  bridge_->evaluate("c()");
  EXPECT_EQ(events(0), Json::parse(R"J([{"seq":1,"script":"a()"},{"seq":2,"script":"b()"},{"seq":3,"reload":true},
                                       {"seq":4,"script":"c()"}])J"));
  // The bound is exclusive: a page that has handled event 3 is given 4 and not the reload again.
  EXPECT_EQ(events(3), Json::parse(R"J([{"seq":4,"script":"c()"}])J"));

  // A waiting page gets a script as soon as it is queued.
  std::thread later([&] {
    // Gives the request below time to be waiting when the script is queued. If the script comes
    // first, the answer is the same.
    std::this_thread::sleep_for(20ms);
    bridge_->evaluate("d()");
  });
  EXPECT_EQ(events(4), Json::parse(R"J([{"seq":5,"script":"d()"}])J"));
  later.join();
  const Answer bad = roundTrip(bridge_->port(), requestText("GET", base() + "events?after=x", {{"Host", host()}}));
  EXPECT_EQ(bad.status, 400);
}

TEST_F(WebViewBridgeTest, AnEventWaitEndsEmptyAndOnlyTheNewestScriptsAreKept) {
  auto settings = quickSettings();
  settings.keptEvents = 3;
  start(settings);
  EXPECT_EQ(events(0), Json::array()) << "nothing queued: the wait ends empty";
  // Five scripts take numbers 1 to 5 and three are kept, so the list begins at 3 and ends with
  // s5(). Dropping old events does not renumber the others, so a page's position stays valid.
  for (int i = 1; i <= 5; ++i) bridge_->evaluate(strf("s%d()", i));
  const Json list = events(0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["seq"], 3);
  EXPECT_EQ(list[2]["script"], "s5()");
}

TEST_F(WebViewBridgeTest, ServesTheDocumentWithInitScriptsFirstAndNewFunctionsToRunningPages) {
  start();
  // Init scripts take no event number, which is why the counter checked further down is 2 and not
  // 4.
  bridge_->addInitScript("window.first = 1;");
  bridge_->addInitScript("window.second = 2;");
  bridge_->bind("api_ping", [](const Json&) { return Json("pong"); });
  bridge_->setHtml("<!DOCTYPE html><html><head><script>own()</script></head><body></body></html>");
  const Answer page = roundTrip(bridge_->port(), requestText("GET", base(), {{"Host", host()}}));
  ASSERT_EQ(page.status, 200);
  const std::size_t first = page.body.find("window.first = 1;");
  const std::size_t second = page.body.find("window.second = 2;");
  // The quoted name appears in the bridge's own script, so its position shows that the bound
  // functions are defined after the init scripts and before the page's first script, which may
  // call them.
  const std::size_t bridgeAt = page.body.find("\"api_ping\"");
  const std::size_t own = page.body.find("own()");
  ASSERT_NE(own, std::string::npos);
  EXPECT_TRUE(startsWith(page.body, "<!DOCTYPE html><html><head><script>window.first"));
  EXPECT_LT(first, second);
  EXPECT_LT(second, bridgeAt);
  EXPECT_LT(bridgeAt, own);
  EXPECT_THAT(page.body, HasSubstr("const base = \"" + base() + "\""));
  EXPECT_THAT(page.body, HasSubstr("<link rel=\"icon\" href=\"data:,\">")) << "no favicon request outside the secret";
  // The page starts after the events it already reflects (the bind and the reload above).
  EXPECT_THAT(page.body, HasSubstr("let after = 2;"));

  // A function bound while a page runs is defined in that page through the event channel.
  bridge_->bind("api_late", [](const Json&) { return Json(); });
  EXPECT_EQ(
      events(2),
      Json::parse(R"J([{"seq":3,"script":"window.__tavrixBridge && window.__tavrixBridge.define(\"api_late\");"}])J"));
}

TEST_F(WebViewBridgeTest, AnswersBusyBeyondItsConnectionLimit) {
  auto settings = quickSettings();
  settings.maxConnections = 1;
  settings.timings.request = 1s;
  start(settings);
  // A connection takes up a slot as soon as it is accepted, before it has sent a byte.
  const int idle = openConnection(bridge_->port());  // holds the only slot without sending
  ASSERT_GE(idle, 0);
  // Beyond the limit the bridge answers at once; it does not keep the request waiting for a slot.
  EXPECT_EQ(roundTrip(bridge_->port(), requestText("GET", base(), {{"Host", host()}})).status, 503);
  // The idle connection is answered 408 at its deadline, which frees the slot.
  EXPECT_EQ(parseAnswer(readAll(idle)).status, 408);
  ::close(idle);
  Answer page;
  // The slot may be freed shortly after the 408 has been sent, so an early try can still get 503.
  // 250 tries with 20 ms between them allow about five seconds.
  for (int i = 0; i < 250 && page.status != 200; ++i) {
    page = roundTrip(bridge_->port(), requestText("GET", base(), {{"Host", host()}}));
    if (page.status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(page.status, 200);
}

TEST_F(WebViewBridgeTest, RefusesOversizedCallsBeforeTheyReachAnything) {
  auto settings = quickSettings();
  settings.limits.maxBodyBytes = 100;
  start(settings);
  std::atomic<int> calls{0};
  bridge_->bind("save", [&](const Json&) {
    ++calls;
    return Json();
  });
  // The body has 204 bytes, the 200 characters with their quotes and brackets, against a limit of
  // 100. The later call has 9 and passes.
  EXPECT_EQ(call("save", "[\"" + std::string(200, 'x') + "\"]").status, 413);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(callJson("save", "[\"small\"]")["ok"], true);
}

// --- the served document ---

TEST(WebViewPageTest, InitScriptsGoRightAfterTheHeadStartTag) {
  // The rows go from the best place to the last resort: after the head tag, in either case and
  // with attributes; after the html tag; after the doctype; at the very start. The row with a
  // header element checks that a tag which merely begins with "head" is not taken for it.
  const struct {
    const char* html;
    const char* before;  // what precedes the inserted scripts
  } cases[] = {
      {"<!DOCTYPE html><html><head><title>t</title></head></html>", "<!DOCTYPE html><html><head>"},
      {"<!doctype html>\n<HTML lang=ru>\n<HEAD data-x=\"1\">\n<title>t</title>",
       "<!doctype html>\n<HTML lang=ru>\n<HEAD data-x=\"1\">"},
      {"<!DOCTYPE html><html><header></header><head></head>", "<!DOCTYPE html><html><header></header><head>"},
      {"<!DOCTYPE html><html lang=en><body>x</body></html>", "<!DOCTYPE html><html lang=en>"},
      {"<!DOCTYPE html><p>only a paragraph</p>", "<!DOCTYPE html>"},
      {"<p>no markup around</p>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    // The length of the expected prefix is the offset: for the bare doctype followed by a
    // paragraph it is 15.
    EXPECT_EQ(headInsertPosition(c.html), std::string_view(c.before).size());
    const std::string page = assemblePage(c.html, {"init()"}, BridgeScriptInput{"/s/", {}, 0});
    // The init script has its own element, and the bridge's element follows directly.
    EXPECT_TRUE(startsWith(page, std::string(c.before) + "<script>init()</script><script>"));
    // Together with the prefix this shows that the document's own text is split at one point and
    // otherwise kept.
    EXPECT_TRUE(endsWith(page, std::string_view(c.html).substr(std::string_view(c.before).size())));
  }
  // A blank document gets a skeleton of its own. There are no init scripts here, so the first
  // script element is the bridge's.
  const std::string empty = assemblePage("  ", {}, BridgeScriptInput{"/s/", {}, 0});
  EXPECT_TRUE(startsWith(empty, "<!DOCTYPE html><html><head><script>"));
}

TEST(WebViewPageTest, ScriptTextCannotEndItsElement) {
  // An HTML parser ends a script at the first closing tag, even inside a string or a comment and
  // in either case. A backslash breaks up the closing tags and the comment opener; inside a
  // JavaScript string "<\/" still means "</". The opening tag is left as it is.
  const std::string element = scriptElement("var s = '</SCRIPT><script>alert(1)</script>'; // <!-- x");
  EXPECT_EQ(element, "<script>var s = '<\\/SCRIPT><script>alert(1)<\\/script>'; // <\\!-- x</script>");
  // Names of bound functions end up in the script too, so the same must hold for them.
  const std::string bridge = bridgeScript(BridgeScriptInput{"/s/", {"a</script>b"}, 7});
  EXPECT_THAT(scriptElement(bridge), Not(HasSubstr("a</script>")));
  EXPECT_THAT(bridge, HasSubstr("let after = 7;"));
}

// --- the browser ---

TEST(WebViewBrowserTest, ChoosesTheBrowserFromTheSettingAndTheDisplay) {
  // "none", in either case, and "headless" decide by themselves. An unset, empty or unknown
  // setting leaves it to the display: a window if there is one, otherwise no browser. Headless
  // needs no display.
  const struct {
    std::optional<std::string> setting;
    bool display;
    BrowserMode mode;
  } cases[] = {
      {std::nullopt, true, BrowserMode::Window}, {std::nullopt, false, BrowserMode::None},
      {"", true, BrowserMode::Window},           {"none", true, BrowserMode::None},
      {"NONE", true, BrowserMode::None},         {"headless", false, BrowserMode::Headless},
      {"headless", true, BrowserMode::Headless}, {"firefox", true, BrowserMode::Window},
      {"firefox", false, BrowserMode::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)") + (c.display ? " with display" : " without display"));
    const BrowserChoice choice = chooseBrowser(c.setting, c.display);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_FALSE(choice.why.empty());
  }
}

TEST(WebViewBrowserTest, CommandLineKeepsChromiumQuietAndPrivate) {
  const std::vector<std::string> quiet = {
      "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-quic", "--no-default-browser-check"};
  // The two switches are independent, so the four combinations are checked.
  const struct { bool headless, root; } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strf("headless %d root %d", c.headless, c.root));
    BrowserLaunch launch;
    launch.url = "http://127.0.0.1:1/s/";
    // The blank must stay inside one argument. The list is compared item by item, so quotes meant
    // for a shell would fail the test.
    launch.userDataFolder = "/tmp/profile dir";
    launch.width = 1020;
    launch.height = 660;
    launch.headless = c.headless;
    launch.runningAsRoot = c.root;
    launch.extraArguments = {"--disable-features=X"};
    // launch.program is not set here, so the first argument shows the default program.
    const auto args = browserCommandLine(launch);
    EXPECT_EQ(args.front(), "/usr/bin/chromium");
    for (const auto& flag : quiet) EXPECT_THAT(args, ::testing::Contains(flag));
    EXPECT_THAT(args, ::testing::Contains("--user-data-dir=/tmp/profile dir"));
    EXPECT_THAT(args, ::testing::Contains("--window-size=1020,660"));
    EXPECT_THAT(args, ::testing::Contains("--disable-features=X"));
    // Chromium will not start as root with its sandbox on, so the flag is added for root and must
    // be absent otherwise.
    EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), c.root ? 1 : 0);
    if (c.headless) {
      EXPECT_THAT(args, ::testing::Contains("--headless"));
      EXPECT_EQ(args.back(), launch.url);
    } else {
      EXPECT_THAT(args, Not(::testing::Contains("--headless")));
      // In a window the address is passed with --app, which opens it without tabs or an address
      // bar. Headless mode takes the plain address as the last argument.
      EXPECT_EQ(args.back(), "--app=" + launch.url);
    }
  }
}

TEST(WebViewBrowserTest, AMissingBrowserIsAnErrorThatSaysSo) {
  tavrix::testing::TempDir dir;
  BrowserLaunch launch;
  // The folder was just created and is empty, so the program cannot exist there.
  launch.program = (dir.path() / "no-such-browser").string();
  launch.url = "http://127.0.0.1:1/s/";
  launch.userDataFolder = dir.path();
  auto browser = BrowserProcess::start(launch, dir.path() / "browser.log");
  // The failure must come from start() itself and name the program, so that a caller does not take
  // a browser that failed to launch for a running one.
  ASSERT_FALSE(browser.has_value());
  EXPECT_THAT(browser.error().message, HasSubstr("no-such-browser"));
}

}  // namespace
}  // namespace tavrix::sim::webview

// --- argument conversion ---

namespace tavrix::platform {
namespace {

using tavrix::testing::ScopedEnv;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Only whether a conversion failed, and why.
template <class T>
Result<void> outcomeOf(const Result<T>& result) {
  // Dropping the value gives the conversions of different types one common type, so that they fit
  // in one table.
  if (!result) return std::unexpected(result.error());
  return ok();
}

TEST(WebViewArgsTest, ConvertsArgumentsAsATypedHostDoes) {
  // Positions count from 0 in the code and from 1 in the messages: intArg(args, 5) reads 1.5 and
  // reports argument 6. The last number is the largest unsigned 64-bit value, which intArg reports
  // as out of range.
  const Json args = Json::parse(R"([7, "s", true, ["a", null], null, 1.5, "7", 18446744073709551615])");
  EXPECT_EQ(intArg(args, 0).value(), 7);
  EXPECT_EQ(stringArg(args, 1).value(), "s");
  EXPECT_EQ(boolArg(args, 2).value(), true);
  // A null inside the list reads as an empty string and does not fail the conversion.
  EXPECT_EQ(stringListArg(args, 3).value(), (std::vector<std::string>{"a", ""}));
  // null reads as the empty value of every type
  EXPECT_EQ(intArg(args, 4).value(), 0);
  EXPECT_EQ(stringArg(args, 4).value(), "");
  EXPECT_EQ(boolArg(args, 4).value(), false);
  EXPECT_TRUE(stringListArg(args, 4).value().empty());

  const struct {
    const char* label;
    Result<void> outcome;
    const char* error;
  } failures[] = {
      {"fraction as integer", outcomeOf(intArg(args, 5)),
       "argument 6 must be an integer, not a number with a fraction"},
      {"text as integer", outcomeOf(intArg(args, 6)), "argument 7 must be an integer, not string"},
      {"too large an integer", outcomeOf(intArg(args, 7)), "argument 8 is out of range"},
      {"number as string", outcomeOf(stringArg(args, 0)), "argument 1 must be a string, not number"},
      {"string as boolean", outcomeOf(boolArg(args, 1)), "argument 2 must be a boolean, not string"},
      {"boolean as list", outcomeOf(stringListArg(args, 2)), "argument 3 must be a list of strings, not boolean"},
      {"list of numbers", outcomeOf(stringListArg(Json::parse("[[1]]"), 0)), "it holds number"},
      {"count", expectArgCount(args, 2), "the function takes 2 arguments, the page passed 8"},
      {"not a list", expectArgCount(Json::object(), 0), "the arguments are not a list"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.label);
    ASSERT_FALSE(f.outcome.has_value());
    EXPECT_THAT(f.outcome.error().message, HasSubstr(f.error));
  }
  EXPECT_TRUE(expectArgCount(args, 8).has_value());
}

// --- the whole view: window model, bridge and browser ---

// Pumps the calling thread's queue as the client's UI loop does, until `done` holds.
bool pumpUntil(WebView& view, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so work that finished during the last wait still
  // counts as done.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Msg msg;
    // Waits at most 20 ms, so that the condition is looked at again even when no message arrives,
    // for example when another thread makes it true.
    const auto got = getMessageTimeout(msg, 20);
    if (!got || *got <= 0) continue;
    // A message with window 0 was posted to the thread and has no window procedure to go to, so
    // the loop itself must act on it. Without this branch bound calls would wait until their
    // limit.
    if (msg.hwnd == 0 && msg.message == kWebViewDispatchMessage) {
      view.drainDispatched();
    } else {
      dispatchMessage(msg);
    }
  }
  return true;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = split(text, '\n');
  // Text that ends in a newline splits into one more, empty piece: "a\n" gives "a" and "", and the
  // second is removed.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct PageAddress {
  std::uint16_t port = 0;
  std::string path;  // "/SECRET/"
};

PageAddress addressOf(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_TRUE(startsWith(url, prefix)) << url;
  const std::size_t slash = url.find('/', prefix.size());
  return {static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))), url.substr(slash)};
}

std::string getText(const PageAddress& at, std::string_view path) {
  return strf("GET %.*s HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", int(path.size()), path.data(), unsigned(at.port));
}

std::string callText(const PageAddress& at, std::string_view name, std::string_view args) {
  // at.path already ends in a slash, so "call/" follows it directly. No Origin is sent, which the
  // bridge accepts.
  return strf("POST %scall/%.*s HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nContent-Length: %zu\r\n\r\n%.*s", at.path.c_str(),
              int(name.size()), name.data(), unsigned(at.port), args.size(), int(args.size()), args.data());
}

using sim::webview::Answer;
using sim::webview::roundTrip;

class SimWebViewTest : public ::testing::Test {
 protected:
  WebViewOptions options(std::string title) const {
    WebViewOptions o;
    // The profile lies in the test's own temporary folder, so its path also identifies the browser
    // processes this test started.
    o.userDataFolder = (dir_.path() / "profile").string();
    o.title = std::move(title);
    o.width = 640;
    o.height = 480;
    return o;
  }
  // Gives the lines written to the URL file so far; a file that cannot be read counts as empty.
  std::vector<std::string> announced() const {
    auto text = platform::readFile(urlFile_);
    return text ? lines(*text) : std::vector<std::string>{};
  }

  tavrix::testing::ScopedSimHost host_;
  tavrix::testing::TempDir dir_;
  // Initialised from dir_ and used by env_, so the three must stay in this order.
  fs::path urlFile_ = dir_.path() / "urls.txt";
  // With the browser set to "none" nothing opens the page. The tests take its address from the
  // file and send the requests themselves.
  ScopedEnv env_{{"TAVRIX_WEBVIEW_BROWSER", "none"}, {"TAVRIX_WEBVIEW_URL_FILE", urlFile_.string()}};
};

TEST_F(SimWebViewTest, OwnsAHiddenWindowOfItsThreadAndServesItsPageUntilDestroyed) {
  auto view = createWebView(options("Tavrix VPN"));
  ASSERT_NE(view, nullptr);
  const Hwnd hwnd = view->window();
  EXPECT_TRUE(isWindow(hwnd));
  EXPECT_FALSE(isWindowVisible(hwnd)) << "its owner shows it";
  EXPECT_EQ(windowThreadId(hwnd), currentThreadId());
  EXPECT_EQ(findWindow("", "Tavrix VPN"), hwnd);

  const auto urls = announced();
  ASSERT_EQ(urls.size(), 1u);
  // The address in the file contains the secret, so other users must not have access to it.
  EXPECT_EQ(fs::status(urlFile_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  const PageAddress at = addressOf(urls.front());
  view->setHtml("<html><head></head><body>hello from the view</body></html>");
  // This thread owns the view and is blocked in the request, so the document must be served
  // without the owner's message queue.
  const Answer page = roundTrip(at.port, getText(at, at.path));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("hello from the view"));

  view->destroy();
  EXPECT_FALSE(isWindow(hwnd));
  EXPECT_EQ(roundTrip(at.port, getText(at, at.path)).status, 0) << "the port is closed";
  view->destroy();  // idempotent
}

TEST_F(SimWebViewTest, BoundCallsAndDispatchedWorkRunOnTheOwnerThroughItsMessageQueue) {
  auto view = createWebView(options("view"));
  ASSERT_NE(view, nullptr);
  const ThreadId owner = currentThreadId();
  view->bind("where", [](const Json& args) { return Json{{"thread", currentThreadId()}, {"args", args}}; });
  const PageAddress at = addressOf(announced().at(0));

  std::atomic<ThreadId> dispatchedOn{0};
  std::promise<Answer> reply;
  auto replied = reply.get_future();
  // The call waits for the owner, which is this thread. Sending it from here would block the loop
  // that has to run it.
  std::thread background([&] {
    view->dispatch([&] { dispatchedOn = currentThreadId(); });
    reply.set_value(roundTrip(at.port, callText(at, "where", "[42]")));
  });
  // Both results are awaited, because the dispatched work and the call reach the queue separately.
  const bool done = pumpUntil(
      *view, [&] { return dispatchedOn != 0 && replied.wait_for(0s) == std::future_status::ready; }, 10s);
  // Joined before the assertion, which may leave the test while the thread still uses its locals.
  background.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(dispatchedOn.load(), owner);
  const Answer answer = replied.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body), Json({{"ok", true}, {"result", {{"thread", owner}, {"args", {42}}}}}));
  view->destroy();
}

// The command lines of running processes that use this browser profile.
std::vector<std::vector<std::string>> processesWithProfile(const fs::path& profile) {
  std::vector<std::vector<std::string>> found;
  const std::string marker = "--user-data-dir=" + profile.string();
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop and no exception. A
  // process can end during the scan; its command line then reads as empty and does not match.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Processes are the entries with purely numeric names; /proc holds other files as well.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    // The arguments are separated by null characters, so a path with blanks stays whole and can be
    // compared with the marker as one argument.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (std::find(args.begin(), args.end(), marker) != args.end()) found.push_back(args);
  }
  return found;
}

TEST_F(SimWebViewTest, AHeadlessChromiumShowsThePageAndEndsWithTheView) {
  if (::access(sim::webview::kChromiumProgram, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // Set on top of the fixture's "none" before the view is created, and in force until the test
  // ends.
  ScopedEnv headless{{"TAVRIX_WEBVIEW_BROWSER", "headless"}};
  const WebViewOptions o = options("headless view");
  auto view = createWebView(o);
  ASSERT_NE(view, nullptr);
  std::optional<Json> reported;
  // The init script and the binding come before the document, because the page calls ready() while
  // it is still being parsed and both must be in place by then.
  view->addInitScript("window.initRan = true;");
  // Runs inside pumpUntil on this same thread, so `reported` needs no lock.
  view->bind("ready", [&](const Json& args) {
    reported = args;
    return Json();
  });
  view->setHtml(
      "<!DOCTYPE html><html><head><script>ready(window.initRan === true, location.origin)</script></head></html>");
  // Starting a browser can be slow, hence the 30 seconds; the loop ends as soon as the page has
  // called.
  ASSERT_TRUE(pumpUntil(
      *view, [&] { return reported.has_value(); }, 30s))
      << "the page never called ready(); see " << (fs::path(o.userDataFolder) / "browser.log");
  const PageAddress at = addressOf(announced().at(0));
  // The first value shows that the init script ran before the page's script, the second that the
  // page was loaded from the bridge's own address.
  EXPECT_EQ(*reported, Json({true, strf("http://127.0.0.1:%u", unsigned(at.port))}));

  const auto running = processesWithProfile(o.userDataFolder);
  // Also shows that the search does find the browser; without this, finding none at the end would
  // prove nothing.
  ASSERT_FALSE(running.empty());
  const auto& browser = running.front();
  for (const char* flag : {"--no-first-run", "--disable-background-networking", "--disable-component-update",
                           "--disable-sync", "--disable-quic", "--headless"}) {
    EXPECT_NE(std::find(browser.begin(), browser.end(), flag), browser.end()) << flag;
  }

  view->destroy();
  bool gone = false;
  // The processes may need a moment to disappear after destroy(). 500 rounds with 20 ms between
  // them give them at least ten seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = processesWithProfile(o.userDataFolder).empty();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "a browser process outlived the view";
}

}  // namespace
}  // namespace tavrix::platform
