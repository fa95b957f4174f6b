// The web view on the simulated host: a window of the simulated window manager, a loopback
// bridge that serves the page and carries calls both ways, and a real Chromium that shows it.
// Dispatched work and bound calls reach the owner thread through its message queue
// (kWebViewDispatchMessage), exactly where WebView2 would run them.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/sim/sim_webview_bridge.h"
#include "platform/sim/sim_webview_browser.h"
#include "platform/sim/sim_webview_host.h"
#include "platform/webview.h"
#include "platform/window.h"

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;
using sim::webview::Bridge;
using sim::webview::BrowserMode;
using sim::webview::BrowserProcess;

constexpr const char* kWindowClass = "TavrixWebViewHost";

bool hasDisplay() {
  const auto set = [](const char* name) { return !getEnv(name).value_or("").empty(); };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Appends the address as one line to the file named by TAVRIX_WEBVIEW_URL_FILE, if any. The
// address holds the bridge's secret: the file is created readable by its owner only.
void publishAddress(const std::string& url) {
  const auto file = getEnv(sim::webview::kUrlFileVariable);
  if (!file || file->empty()) return;
  const std::string line = url + "\n";
  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    logf("web view: cannot write the page address to %s: %s", file->c_str(), std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

struct Placement {
  int x = 0, y = 0;
};

Placement placementOf(const WebViewOptions& options) {
  if (!options.centred) return {};
  return {std::max(0, (getSystemMetrics(kSmCxscreen) - options.width) / 2),
          std::max(0, (getSystemMetrics(kSmCyscreen) - options.height) / 2)};
}

// What tests asked of the next creations (sim_webview_host.h).
struct CreationControl {
  std::mutex mu;
  std::condition_variable released;
  int failures = 0;
  bool held = false;
  int calls = 0;
};

CreationControl& creationControl() {
  static CreationControl* control = new CreationControl;  // outlives every thread that creates a view
  return *control;
}

// Counts the call, waits while creations are held; false when this creation is to fail.
bool creationAllowed() {
  CreationControl& control = creationControl();
  std::unique_lock lock(control.mu);
  ++control.calls;
  control.released.wait(lock, [&] { return !control.held; });
  if (control.failures == 0) return true;
  --control.failures;
  return false;
}

class SimWebView final : public WebView {
 public:
  SimWebView(WebViewOptions options, ThreadId owner, Hwnd hwnd, std::unique_ptr<Bridge> bridge)
      : options_(std::move(options)), owner_(owner), hwnd_(hwnd), bridge_(std::move(bridge)) {}
  ~SimWebView() override { destroy(); }

  Hwnd window() const override { return hwnd_; }
  void addInitScript(std::string_view script) override { bridge_->addInitScript(script); }
  void bind(std::string_view name, BoundFunction fn) override {
    bridge_->bind(name, std::move(fn), sim::webview::CallThread::Owner);
  }
  void bindBackground(std::string_view name, BoundFunction fn) override {
    bridge_->bind(name, std::move(fn), sim::webview::CallThread::Connection);
  }
  void setHtml(std::string_view html) override { bridge_->setHtml(html); }

  void evaluate(std::string_view script) override {
    if (currentThreadId() != owner_) {
      logLine("web view: evaluate called off the UI thread; background code must go through dispatch");
    }
    bridge_->evaluate(script);
  }

  void dispatch(std::function<void()> work) override { bridge_->dispatch(std::move(work)); }
  void drainDispatched() override { bridge_->drainDispatched(); }

  void destroy() override {
    if (destroyed_.exchange(true)) return;
    bridge_->stop();
    if (browser_) browser_->stop();
    if (hwnd_ != 0 && isWindow(hwnd_) && !destroyWindow(hwnd_)) {
      logf("web view: the window could not be destroyed here (%s); it ends with its thread", lastErrorText().c_str());
    }
  }

  void showPage() {
    const std::string url = bridge_->pageUrl();
    publishAddress(url);
    const auto choice = sim::webview::chooseBrowser(getEnv(sim::webview::kBrowserVariable), hasDisplay());
    if (choice.mode == BrowserMode::None) return announceAddress(url, choice.why);
    if (options_.userDataFolder.empty()) return announceAddress(url, "the view has no user-data folder");
    std::error_code ec;
    fs::create_directories(options_.userDataFolder, ec);
    sim::webview::BrowserLaunch launch;
    launch.url = url;
    launch.userDataFolder = options_.userDataFolder;
    launch.width = options_.width;
    launch.height = options_.height;
    launch.headless = choice.mode == BrowserMode::Headless;
    launch.runningAsRoot = ::geteuid() == 0;
    launch.extraArguments = splitWindowsCommandLine(getEnv(sim::webview::kExtraArgumentsVariable).value_or(""));
    auto browser = BrowserProcess::start(launch, fs::path(options_.userDataFolder) / "browser.log");
    if (!browser) return announceAddress(url, browser.error().message);
    browser_ = std::move(*browser);
    logf("web view: %s shows \"%s\" (pid %d, %s)", launch.program.c_str(), options_.title.c_str(),
         static_cast<int>(browser_->pid()), choice.why.c_str());
  }

 private:
  // Without a browser of our own the user opens the page: the address goes to standard error
  // in full. The log gets it without the secret, since logs are shared for diagnostics.
  void announceAddress(const std::string& url, const std::string& why) const {
    std::fprintf(stderr, "Tavrix VPN: open %s in a browser to see the window \"%s\" (no browser started: %s)\n",
                 url.c_str(), options_.title.c_str(), why.c_str());
    logf("web view: no browser started for \"%s\" (%s); its address (secret left out here) is %s",
         options_.title.c_str(), why.c_str(), replaceFirst(url, bridge_->secret(), "<secret>").c_str());
  }

  const WebViewOptions options_;
  const ThreadId owner_;
  const Hwnd hwnd_;
  const std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<BrowserProcess> browser_;
  std::atomic<bool> destroyed_{false};
};

}  // namespace

std::shared_ptr<WebView> createWebView(const WebViewOptions& options) {
  if (!creationAllowed()) {
    logf("web view: the browser control for \"%s\" could not be created (the host refused it)", options.title.c_str());
    return nullptr;
  }
  const ThreadId owner = currentThreadId();
  const Placement at = placementOf(options);
  const Hwnd hwnd = createWindow(kWindowClass, options.title, defWindowProc, at.x, at.y, options.width, options.height);
  if (hwnd == 0) {
    logf("web view: cannot create its window: %s", lastErrorText().c_str());
    return nullptr;
  }
  auto bridge = Bridge::start([owner] { postThreadMessage(owner, kWebViewDispatchMessage, 0, 0); });
  if (!bridge) {
    logf("web view: %s", bridge.error().message.c_str());
    destroyWindow(hwnd);
    return nullptr;
  }
  auto view = std::make_shared<SimWebView>(options, owner, hwnd, std::move(*bridge));
  view->showPage();
  return view;
}

}  // namespace tavrix::platform

namespace tavrix::sim {

void failWebViewCreations(int count) {
  auto& control = platform::creationControl();
  std::lock_guard lock(control.mu);
  control.failures = count;
}

void holdWebViewCreations(bool held) {
  auto& control = platform::creationControl();
  {
    std::lock_guard lock(control.mu);
    control.held = held;
  }
  control.released.notify_all();
}

int webViewCreationCalls() {
  auto& control = platform::creationControl();
  std::lock_guard lock(control.mu);
  return control.calls;
}

}  // namespace tavrix::sim
