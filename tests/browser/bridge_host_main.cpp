// A web view host for the browser tests: one view with an init script, a test page and a few
// bound functions, driven by a message loop the way the client's UI thread drives its view.
// It runs until the page calls quit() or the process gets SIGTERM or SIGINT.
//
// The page address is announced as every view announces it (TAVRIX_WEBVIEW_URL_FILE, standard
// error); with TAVRIX_WEBVIEW_BROWSER=none no browser is started and the test brings its own.
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/task.h"
#include "common/text.h"
#include "platform/folders.h"
#include "platform/webview.h"
#include "platform/window.h"

namespace {

using namespace tavrix;
using namespace tavrix::platform;

// Runs before the page's own scripts: the page checks that it finds this.
constexpr const char* kInitScript = R"JS(
window.__order = ["init"];
window.__initSawBridge = typeof window.echo;
)JS";

constexpr const char* kFirstPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Bridge test page</title>
<script>
  window.__order = (window.__order || []).concat("page");
  window.__pageSawEcho = typeof window.echo;
</script>
</head>
<body>
<p id="which">first page</p>
<script>
  window.nativeEvents = [];
  window.onNativeEvent = (event) => { window.nativeEvents.push(event); };
</script>
</body>
</html>
)HTML";

constexpr const char* kSecondPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Replaced</title></head>
<body><p id="which">second page</p></body></html>
)HTML";

// Text a bound function records, so a test can tell which calls reached the native side.
class Recorder {
 public:
  void add(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
  }
  Json all() const {
    std::lock_guard lock(mu_);
    return Json(texts_);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

template <class T>
T orThrow(Result<T> value) {
  if (!value) throw std::runtime_error(value.error().message);
  return std::move(*value);
}

void orThrow(const Result<void>& done) {
  if (!done) throw std::runtime_error(done.error().message);
}

void bindFunctions(const std::shared_ptr<WebView>& view, ThreadId ui, Recorder& recorder) {
  view->bind("echo", [](const Json& args) { return args; });
  view->bind("threadIds", [ui](const Json&) { return Json{{"call", currentThreadId()}, {"ui", ui}}; });
  // Work that starts on a background thread and reaches the page through dispatch, as the
  // client's background tasks report to the page.
  std::weak_ptr<WebView> weak = view;
  view->bind("dispatchCallback", [weak, ui](const Json& args) {
    const std::string tag = orThrow(stringArg(args, 0));
    goTask("bridge host background work", [weak, ui, tag] {
      const ThreadId background = currentThreadId();
      if (auto v = weak.lock()) {
        v->dispatch([weak, ui, tag, background] {
          const Json event{{"tag", tag}, {"background", background}, {"ran", currentThreadId()}, {"ui", ui}};
          if (auto inner = weak.lock()) {
            inner->evaluate("window.onNativeEvent && window.onNativeEvent(" + toPageJson(event) + ")");
          }
        });
      }
    });
    return Json{{"queued", true}};
  });
  // Evaluates `count` scripts in a row on the UI thread; each appends its number to __seq.
  view->bind("evaluateSequence", [weak](const Json& args) {
    const std::int64_t count = orThrow(intArg(args, 0));
    if (auto v = weak.lock()) {
      for (std::int64_t i = 0; i < count; ++i) v->evaluate(strf("window.__seq.push(%lld);", static_cast<long long>(i)));
    }
    return Json();
  });
  view->bind("fail", [](const Json& args) -> Json {
    throw std::runtime_error("refused by the native side: " + orThrow(stringArg(args, 0)));
  });
  view->bind("typed", [](const Json& args) {
    orThrow(expectArgCount(args, 4));
    return Json{{"int", orThrow(intArg(args, 0))},
                {"string", orThrow(stringArg(args, 1))},
                {"bool", orThrow(boolArg(args, 2))},
                {"list", orThrow(stringListArg(args, 3))}};
  });
  view->bind("record", [&recorder](const Json& args) {
    recorder.add(orThrow(stringArg(args, 0)));
    return Json();
  });
  view->bind("recorded", [&recorder](const Json&) { return recorder.all(); });
  view->bind("replacePage", [weak](const Json&) {
    if (auto v = weak.lock()) v->setHtml(kSecondPage);
    return Json();
  });
  view->bind("quit", [](const Json&) {
    postQuitMessage(0);
    return Json();
  });
}

// SIGTERM and SIGINT end the message loop: a thread of its own waits for them and posts the
// quit message to the UI thread. Called before any other thread exists, so all inherit the mask.
void quitOnSignals(ThreadId ui) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, ui] {
    int signal = 0;
    if (sigwait(&signals, &signal) == 0) postThreadMessage(ui, kWmQuit, 0, 0);
  }).detach();
}

}  // namespace

int main() {
  const ThreadId ui = currentThreadId();
  quitOnSignals(ui);

  Recorder recorder;  // outlives the view and its bound functions
  WebViewOptions options;
  options.userDataFolder = (tempFolder() / "TavrixBridgeHost").string();
  options.title = "Tavrix bridge test";
  options.width = 800;
  options.height = 600;
  auto view = createWebView(options);
  if (!view) {
    std::fprintf(stderr, "bridge host: the web view could not be created (see the log above)\n");
    return 1;
  }
  view->addInitScript(kInitScript);
  bindFunctions(view, ui, recorder);
  view->setHtml(kFirstPage);

  Msg msg;
  while (getMessage(msg) > 0) {
    if (msg.hwnd == 0 && msg.message == kWebViewDispatchMessage) {
      view->drainDispatched();
    } else {
      dispatchMessage(msg);
    }
  }
  view->destroy();
  return 0;
}
