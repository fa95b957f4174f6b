#pragma once
// The loopback bridge between native code and a browser page: a small HTTP server on
// 127.0.0.1 (random port) that serves the document, carries bound-function calls to the owner
// thread and evaluated scripts to the page. Not for use outside src/platform/sim.
//
// Every request must carry the bridge's secret (the first path segment), the Host
// "127.0.0.1:PORT" and, when it has an Origin, the Origin "http://127.0.0.1:PORT". Anything else
// is answered 403 and has no effect: other local processes and web sites open in a browser can
// reach the port, but must not be able to drive the native side.
//
// Paths under "/SECRET/":
//   GET  ""              the document
//   POST "call/NAME"     a bound call: the body is the JSON array of arguments; the answer is
//                        {"ok":true,"result":R} or {"ok":false,"error":TEXT}
//   GET  "events?after=N" the scripts to run after event N, held open until there is one:
//                        {"events":[{"seq":N,"script":TEXT} or {"seq":N,"reload":true}, ...]}
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/task.h"
#include "platform/sim/sim_webview_http.h"
#include "platform/webview.h"

namespace tavrix::sim::webview {

struct BridgeTimings {
  std::chrono::milliseconds request{10'000};    // to read one request and to write its answer
  std::chrono::milliseconds eventWait{25'000};  // how long an event request waits for an event
  std::chrono::milliseconds callLimit{60'000};  // how long a bound call may take, queue included
};

// Where a bound function runs.
enum class CallThread { Owner, Connection };

struct BridgeSettings {
  BridgeTimings timings;
  HttpLimits limits;
  int maxConnections = 32;       // connections served at once; more are answered 503
  std::size_t keptEvents = 512;  // evaluated scripts kept for pages that have not fetched them
};

// Whether a request may reach the bridge at all: the secret, Host and Origin checks.
bool requestAllowed(const HttpRequest& request, std::string_view secret, std::uint16_t port);

class Bridge {
 public:
  // Listens on 127.0.0.1 with a fresh secret. `wake` is called, from any thread, after work was
  // queued for the owner thread; it must lead the owner to call drainDispatched().
  static Result<std::unique_ptr<Bridge>> start(std::function<void()> wake, BridgeSettings settings = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  const std::string& secret() const;
  // The document's address: "http://127.0.0.1:PORT/SECRET/".
  std::string pageUrl() const;

  void addInitScript(std::string_view script);
  // Owner: the call is queued for the owner thread and waited for with the call limit.
  // Connection: it runs on the connection's own thread, at once and without a limit.
  void bind(std::string_view name, platform::BoundFunction fn, CallThread thread = CallThread::Owner);
  // Replaces the document; pages that show the old one load the new one.
  void setHtml(std::string_view html);
  // Queues a script for the pages that show the current document.
  void evaluate(std::string_view script);
  void dispatch(std::function<void()> work);
  // Runs the work queued so far, in order, on the calling (owner) thread.
  void drainDispatched();
  // Stops serving: waiting calls fail, queued work is dropped, the port is closed. Idempotent.
  void stop();

  struct Shared;

 private:
  explicit Bridge(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;  // also held by the threads that serve connections
  TaskGroup acceptor_;
};

}  // namespace tavrix::sim::webview
