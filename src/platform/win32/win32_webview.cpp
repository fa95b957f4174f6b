// The web view on Windows: a WebView2 browser control in a top-level window of the calling thread.
// The window comes from createWindow (platform/window.h), its procedure keeps the control's bounds
// and visibility in step with it. The control is created through the runtime findRuntime chose; the
// creation completes through the thread's messages, so createWebView runs a message loop of its own
// until it is done, failed or ran out of time.
//
// Dispatched work wakes the UI thread with kWebViewDispatchMessage posted to the view's window, not
// to the thread: a modal loop on that thread (a window drag, a menu, a message box) drops thread
// messages but dispatches window messages, so the window procedure drains the queue too.
//
// The control is visible while its window is shown and not minimised; WM_SHOWWINDOW alone misses a
// restore from minimised (ShowWindow(SW_RESTORE) on a hidden minimised window sends none), so the
// size and position changes are followed as well. A failed browser or renderer process is
// recovered by creating the control again with the same scripts and page.
//
// Closing the window is the shell's business: its message loop takes the close requests it sees
// (hide to the tray or leave). A close that reaches the procedure gets the default handling, as on
// the simulated host: the window is destroyed, and the control is closed with it.
#include "platform/win32/win32_internal.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/task.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/webview.h"
#include "platform/win32/webview2/webview2_bridge.h"
#include "platform/win32/webview2/webview2_environment.h"
#include "platform/win32/webview2/webview2_handler.h"
#include "platform/window.h"

namespace tavrix::platform {

namespace {

using namespace win32::webview2;
using win32::narrow;
using win32::widen;

constexpr const char* kWindowClass = "TavrixWebViewHost";
// How long the runtime may take to start the browser; a cold start takes a few seconds.
constexpr ULONGLONG kCreationLimitMs = 60'000;
// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
constexpr int kMoveFocusProgrammatic = 0;
// A control that keeps failing is given up after this many recoveries within the window below.
constexpr int kRecoveryLimit = 3;
constexpr ULONGLONG kRecoveryWindowMs = 60'000;

HWND nativeWindow(Hwnd hwnd) { return reinterpret_cast<HWND>(hwnd); }

// A string property of the runtime as UTF-8: `get` fills the out-parameter with a string the
// runtime allocated (CoTaskMemAlloc), freed here; nullopt when the call failed. The call is made
// before the string is read: it is what fills it.
template <class Getter>
std::optional<std::string> readString(Getter get) {
  LPWSTR text = nullptr;
  const HRESULT hr = get(&text);
  std::optional<std::string> result;
  if (SUCCEEDED(hr) && text != nullptr) result = narrow(text);
  ::CoTaskMemFree(text);
  return result;
}

struct Placement {
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
};

Placement placementOf(const WebViewOptions& options) {
  if (!options.centred) return {};
  return {std::max(0, (::GetSystemMetrics(SM_CXSCREEN) - options.width) / 2),
          std::max(0, (::GetSystemMetrics(SM_CYSCREEN) - options.height) / 2)};
}

void setWindowIcon(HWND hwnd, int resource) {
  if (resource == 0) return;
  HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource));
  if (icon == nullptr) {
    logf("web view: the window icon (resource %d) cannot be loaded: %s", resource,
         win32::systemMessage(::GetLastError()).c_str());
    return;
  }
  ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

// Runs the calling thread's messages until done() holds, the time is up or the thread is asked to
// quit (the quit is posted again for the thread's own loop). The views' wake-up messages that
// arrive meanwhile are posted again afterwards, to the window they were for, so no dispatched work
// is lost and none runs before the view is ready.
bool pumpUntil(const std::function<bool()>& done, ULONGLONG limitMs) {
  const ULONGLONG deadline = ::GetTickCount64() + limitMs;
  std::vector<HWND> wokenWindows;
  bool finished = done();
  while (!finished) {
    MSG msg{};
    if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      if (msg.message == kWebViewDispatchMessage) {
        if (std::find(wokenWindows.begin(), wokenWindows.end(), msg.hwnd) == wokenWindows.end()) {
          wokenWindows.push_back(msg.hwnd);
        }
      } else {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      finished = done();
      continue;
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) break;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  for (HWND hwnd : wokenWindows) {
    if (hwnd == nullptr) {
      ::PostThreadMessageW(::GetCurrentThreadId(), kWebViewDispatchMessage, 0, 0);
    } else {
      ::PostMessageW(hwnd, kWebViewDispatchMessage, 0, 0);
    }
  }
  return finished;
}

class Win32WebView final : public WebView, public std::enable_shared_from_this<Win32WebView> {
 public:
  explicit Win32WebView(WebViewOptions options) : options_(std::move(options)), owner_(currentThreadId()) {}
  ~Win32WebView() override { destroy(); }

  // The window, the environment and the control, on the calling thread.
  Result<void> create(const RuntimeChoice& runtime) {
    runtimeChoice_ = runtime;
    if (auto window = createHostWindow(); !window) return window;
    if (auto started = startCreation(runtime); !started) return started;
    if (!pumpUntil([this] { return creation_.finished; }, kCreationLimitMs)) {
      // The runtime may still answer later: it stays loaded, its answer finds no view.
      runtime_.keepLoaded();
      return fail(strf("web view: the WebView2 control was not created within %llu s",
                       static_cast<unsigned long long>(kCreationLimitMs / 1000)));
    }
    if (!creation_.failure.empty()) return fail(creation_.failure);
    return {};
  }

  Hwnd window() const override { return hwnd_; }

  void addInitScript(std::string_view script) override {
    initScripts_.emplace_back(script);  // a recreated control gets them again
    addDocumentScript(script);
  }

  void addDocumentScript(std::string_view script) {
    if (!webview_) return;
    auto done = ComRef(AddScriptCompletedHandler::create([](HRESULT hr, LPCWSTR) {
      if (FAILED(hr)) logf("web view: a document script could not be added: %s", hresultText(hr).c_str());
    }));
    const HRESULT hr = webview_->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), done.get());
    if (FAILED(hr)) logf("web view: AddScriptToExecuteOnDocumentCreated failed: %s", hresultText(hr).c_str());
  }

  struct Bound {
    BoundFunction fn;
    bool background = false;  // runs on a task instead of the UI thread
  };

  void bind(std::string_view name, BoundFunction fn) override { bindOn(name, std::move(fn), false); }
  void bindBackground(std::string_view name, BoundFunction fn) override { bindOn(name, std::move(fn), true); }

  void bindOn(std::string_view name, BoundFunction fn, bool background) {
    // A later binding of the same name replaces the earlier one.
    functions_.insert_or_assign(std::string(name), std::make_shared<const Bound>(Bound{std::move(fn), background}));
    const std::string define = defineFunctionScript(name);
    addInitScript(define);  // documents loaded from now on
    runScript(define);      // the document shown now
  }

  void setHtml(std::string_view html) override {
    html_ = std::string(html);
    loadPage();
  }

  void loadPage() {
    if (!webview_ || html_.empty()) return;
    const std::string& html = html_;
    const HRESULT hr = webview_->NavigateToString(widen(html).c_str());
    if (FAILED(hr)) logf("web view: the page could not be loaded (NavigateToString): %s", hresultText(hr).c_str());
  }

  void evaluate(std::string_view script) override {
    if (currentThreadId() != owner_) {
      logLine("web view: evaluate called off the UI thread; background code must go through dispatch");
      return;
    }
    runScript(script);
  }

  void dispatch(std::function<void()> work) override {
    {
      std::lock_guard lock(queueMu_);
      if (closed_) {
        logLine("web view: work dispatched after the view closed is dropped");
        return;
      }
      queued_.push_back(std::move(work));
    }
    if (!::PostMessageW(nativeWindow(hwnd_), kWebViewDispatchMessage, 0, 0) &&
        !::PostThreadMessageW(owner_, kWebViewDispatchMessage, 0, 0)) {
      logf("web view: cannot wake the UI thread for dispatched work: %s",
           win32::systemMessage(::GetLastError()).c_str());
    }
  }

  void drainDispatched() override {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(queueMu_);
      work.swap(queued_);
    }
    for (auto& item : work) runGuarded("web view dispatched work", item);
  }

  void destroy() override {
    if (destroyed_.exchange(true)) return;
    {
      std::lock_guard lock(queueMu_);
      closed_ = true;
      queued_.clear();
    }
    closeControl();
    if (hwnd_ == 0 || !isWindow(hwnd_)) return;
    if (currentThreadId() != owner_) {
      logLine("web view: the window can only be destroyed by its own thread; it ends with that thread");
      return;
    }
    destroyWindow(hwnd_);
  }

 private:
  struct Creation {
    bool finished = false;
    std::string failure;  // empty when the control was created
  };

  Result<void> createHostWindow() {
    const Placement at = placementOf(options_);
    std::weak_ptr<Win32WebView> weak = weak_from_this();
    hwnd_ = createWindow(kWindowClass, options_.title,
                         [weak](Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) -> LResult {
                           if (auto self = weak.lock()) self->onWindowMessage(message, wParam);
                           if (message == kWebViewDispatchMessage) return 0;
                           return defWindowProc(hwnd, message, wParam, lParam);
                         },
                         at.x, at.y, options_.width, options_.height);
    if (hwnd_ == 0) return fail("web view: cannot create its window: " + lastErrorText());
    setWindowIcon(nativeWindow(hwnd_), options_.iconResource);
    return {};
  }

  Result<void> startCreation(const RuntimeChoice& runtime) {
    std::weak_ptr<Win32WebView> weak = weak_from_this();
    auto handler = ComRef(EnvironmentCompletedHandler::create([weak](HRESULT hr, ICoreWebView2Environment* env) {
      if (auto self = weak.lock()) self->onEnvironmentCreated(hr, env);
    }));
    auto module = startEnvironment(runtime, widen(options_.userDataFolder), handler.get());
    if (!module) return std::unexpected(module.error());
    runtime_ = std::move(*module);
    return {};
  }

  void finishCreation(std::string failure) {
    if (creation_.finished && !failure.empty()) logLine(failure);  // a recovery that failed
    creation_.failure = std::move(failure);
    creation_.finished = true;
  }

  void onEnvironmentCreated(HRESULT hr, ICoreWebView2Environment* environment) {
    if (FAILED(hr) || environment == nullptr) {
      return finishCreation("web view: the WebView2 environment could not be created: " + hresultText(hr));
    }
    environment_ = ComRef<ICoreWebView2Environment>::retain(environment);
    startController();
  }

  void startController() {
    ICoreWebView2Environment* environment = environment_.get();
    std::weak_ptr<Win32WebView> weak = weak_from_this();
    auto handler = ComRef(ControllerCompletedHandler::create([weak](HRESULT result, ICoreWebView2Controller* control) {
      if (auto self = weak.lock()) self->onControllerCreated(result, control);
    }));
    const HRESULT started = environment->CreateCoreWebView2Controller(nativeWindow(hwnd_), handler.get());
    if (FAILED(started)) {
      finishCreation("web view: the WebView2 control could not be started: " + hresultText(started));
    }
  }

  void onControllerCreated(HRESULT hr, ICoreWebView2Controller* controller) {
    if (FAILED(hr) || controller == nullptr) {
      return finishCreation("web view: the WebView2 control could not be created: " + hresultText(hr));
    }
    controller_ = ComRef<ICoreWebView2Controller>::retain(controller);
    const HRESULT got = controller_->get_CoreWebView2(webview_.put());
    if (FAILED(got) || !webview_) {
      return finishCreation("web view: the WebView2 control has no browser: " + hresultText(got));
    }
    auto configured = configure();
    if (configured && creation_.finished) replayDocument();  // a recovery: the page comes back
    finishCreation(configured ? std::string() : configured.error().message);
  }

  void replayDocument() {
    for (const auto& script : initScripts_) addDocumentScript(script);
    loadPage();
    logLine("web view: the WebView2 control was created again and the page reloaded");
  }

  Result<void> configure() {
    applySettings();
    if (auto guarded = addEventHandlers(); !guarded) return guarded;
    addDocumentScript(bridgeScript());
    fitToWindow();
    controlVisible_.reset();
    updateVisibility();
    if (options_.autoFocus) moveFocusIntoPage();
    return {};
  }

  void applySettings() {
    ComRef<ICoreWebView2Settings> settings;
    if (const HRESULT hr = webview_->get_Settings(settings.put()); FAILED(hr) || !settings) {
      logf("web view: the browser settings cannot be read; the defaults stay: %s", hresultText(hr).c_str());
      return;
    }
    const HRESULT results[] = {
        settings->put_AreDevToolsEnabled(options_.devTools ? TRUE : FALSE),
        settings->put_AreDefaultContextMenusEnabled(FALSE),
        settings->put_IsStatusBarEnabled(FALSE),
        settings->put_IsZoomControlEnabled(FALSE),
    };
    for (const HRESULT hr : results) {
      if (FAILED(hr)) logf("web view: a browser setting was refused: %s", hresultText(hr).c_str());
    }
  }

  // The navigation guard and the message channel; without them the page must not be shown.
  Result<void> addEventHandlers() {
    std::weak_ptr<Win32WebView> weak = weak_from_this();
    EventRegistrationToken token{};
    auto navigation = ComRef(NavigationStartingHandler::create(
        [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          if (auto self = weak.lock()) self->onNavigationStarting(args);
        }));
    auto newWindow = ComRef(NewWindowRequestedHandler::create(
        [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
          if (auto self = weak.lock()) self->onNewWindowRequested(args);
        }));
    auto message = ComRef(WebMessageReceivedHandler::create(
        [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
          if (auto self = weak.lock()) self->onWebMessage(args);
        }));
    auto failed = ComRef(ProcessFailedHandler::create([weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
      if (auto self = weak.lock()) self->onProcessFailed(args);
    }));
    const std::pair<const char*, HRESULT> added[] = {
        {"NavigationStarting", webview_->add_NavigationStarting(navigation.get(), &token)},
        {"NewWindowRequested", webview_->add_NewWindowRequested(newWindow.get(), &token)},
        {"WebMessageReceived", webview_->add_WebMessageReceived(message.get(), &token)},
        {"ProcessFailed", webview_->add_ProcessFailed(failed.get(), &token)},
    };
    for (const auto& [event, hr] : added) {
      if (FAILED(hr)) return fail(strf("web view: cannot handle the %s event: %s", event, hresultText(hr).c_str()));
    }
    return {};
  }

  // The runtime's advice: a browser process that ended takes the environment with it, a main-frame
  // renderer that ended or hangs leaves a dead page; both need a new control. Other processes
  // (GPU, utilities, subframes) are restarted by the runtime itself.
  void onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
    int kind = -1;
    if (FAILED(args->get_ProcessFailedKind(&kind))) kind = -1;
    logf("web view: a WebView2 process failed (kind %d)", kind);
    if (kind != kBrowserProcessExited && kind != kRenderProcessExited && kind != kRenderProcessUnresponsive) return;
    // Not inside the runtime's own event: the control is closed and made again afterwards.
    std::weak_ptr<Win32WebView> weak = weak_from_this();
    dispatch([weak, kind] {
      if (auto self = weak.lock()) self->recover(kind == kBrowserProcessExited);
    });
  }

  void recover(bool newEnvironment) {
    if (destroyed_.load() || !isWindow(hwnd_)) return;
    const ULONGLONG now = ::GetTickCount64();
    if (now - recoveryWindowStart_ > kRecoveryWindowMs) {
      recoveryWindowStart_ = now;
      recoveries_ = 0;
    }
    if (++recoveries_ > kRecoveryLimit) {
      logf("web view: the WebView2 control failed %d times within %llu s; it is not created again", recoveries_,
           static_cast<unsigned long long>(kRecoveryWindowMs / 1000));
      return;
    }
    closeControl();
    if (!newEnvironment && environment_) return startController();
    environment_.reset();
    runtime_.keepLoaded();  // the old runtime's threads may still be ending
    if (auto started = startCreation(runtimeChoice_); !started) logLine(started.error().message);
  }

  void onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    const auto target = readString([args](LPWSTR* uri) { return args->get_Uri(uri); });
    if (target && isOwnDocumentUri(*target)) return;
    args->put_Cancel(TRUE);
    logf("web view: blocked a navigation away from the page to %s", target ? target->c_str() : "(unknown address)");
  }

  void onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    const auto target = readString([args](LPWSTR* uri) { return args->get_Uri(uri); });
    args->put_Handled(TRUE);  // handled without a new window: none opens
    logf("web view: blocked a new window for %s", target ? target->c_str() : "(unknown address)");
  }

  void onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    const auto from = readString([args](LPWSTR* source) { return args->get_Source(source); });
    if (!from || !isOwnDocumentUri(*from)) {
      logf("web view: ignored a message from %s", from ? from->c_str() : "an unknown document");
      return;
    }
    const auto text = readString([args](LPWSTR* json) { return args->get_WebMessageAsJson(json); });
    const auto call = text ? parseBoundCall(*text) : std::nullopt;
    if (!call) {
      logLine("web view: ignored a message that is not a bound-function call");
      return;
    }
    // Bound calls wait their turn with dispatched work, as on the simulated host.
    std::weak_ptr<Win32WebView> weak = weak_from_this();
    dispatch([weak, call = *call] {
      if (auto self = weak.lock()) self->runBoundCall(call);
    });
  }

  void runBoundCall(const BoundCall& call) {
    const auto found = functions_.find(call.name);
    if (found == functions_.end()) {
      return runScript(rejectCallScript(call.id, "no native function is bound as " + call.name));
    }
    const std::shared_ptr<const Bound> bound = found->second;  // a binding may replace it meanwhile
    if (!bound->background) return runScript(settleScript(*bound, call));
    // The page's promise is settled on the UI thread once the task is done.
    std::weak_ptr<Win32WebView> weak = weak_from_this();
    goTask("web view call " + call.name, [weak, bound, call] {
      std::string settle = settleScript(*bound, call);
      if (auto self = weak.lock()) self->dispatch([weak, settle = std::move(settle)] {
        if (auto view = weak.lock()) view->runScript(settle);
      });
    });
  }

  static std::string settleScript(const Bound& bound, const BoundCall& call) {
    try {
      return resolveCallScript(call.id, bound.fn(call.args));
    } catch (const std::exception& e) {
      return rejectCallScript(call.id, e.what());
    } catch (...) {
      return rejectCallScript(call.id, "native function " + call.name + " failed");
    }
  }

  void runScript(std::string_view script) {
    if (!webview_) return;
    auto done = ComRef(ExecuteScriptCompletedHandler::create([](HRESULT hr, LPCWSTR) {
      if (FAILED(hr)) logf("web view: a script could not run in the page: %s", hresultText(hr).c_str());
    }));
    const HRESULT hr = webview_->ExecuteScript(widen(script).c_str(), done.get());
    if (FAILED(hr)) logf("web view: ExecuteScript failed: %s", hresultText(hr).c_str());
  }

  void onWindowMessage(std::uint32_t message, WParam wParam) {
    switch (message) {
      case kWebViewDispatchMessage:
        drainDispatched();
        break;
      case WM_SIZE:
        fitToWindow();
        updateVisibility();
        break;
      case WM_SHOWWINDOW:
        // Sent before the change: the window's own flag still has the old state.
        showControl(wParam != FALSE && ::IsIconic(nativeWindow(hwnd_)) == FALSE);
        break;
      case WM_WINDOWPOSCHANGED:
        updateVisibility();
        break;
      case WM_MOVE:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_SETFOCUS:
        if (options_.autoFocus) moveFocusIntoPage();
        break;
      case WM_DESTROY:
        closeControl();
        break;
      default:
        break;
    }
  }

  void fitToWindow() {
    if (!controller_) return;
    RECT client{};
    if (::GetClientRect(nativeWindow(hwnd_), &client)) controller_->put_Bounds(client);
  }

  void updateVisibility() {
    HWND hwnd = nativeWindow(hwnd_);
    showControl(::IsWindowVisible(hwnd) != FALSE && ::IsIconic(hwnd) == FALSE);
  }

  void showControl(bool visible) {
    if (!controller_ || controlVisible_ == visible) return;
    controlVisible_ = visible;
    controller_->put_IsVisible(visible ? TRUE : FALSE);
  }

  void moveFocusIntoPage() {
    if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
  }

  void closeControl() {
    webview_.reset();
    if (!controller_) return;
    controller_->Close();
    controller_.reset();
  }

  const WebViewOptions options_;
  const ThreadId owner_;
  Hwnd hwnd_ = 0;
  RuntimeChoice runtimeChoice_;
  RuntimeModule runtime_;
  Creation creation_;
  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2Controller> controller_;
  ComRef<ICoreWebView2> webview_;
  std::optional<bool> controlVisible_;  // what the control was last told
  // What a recreated control is given again: the document scripts in order, and the page.
  std::vector<std::string> initScripts_;
  std::string html_;
  int recoveries_ = 0;
  ULONGLONG recoveryWindowStart_ = 0;
  // Used on the owner thread only.
  std::map<std::string, std::shared_ptr<const Bound>, std::less<>> functions_;
  std::mutex queueMu_;
  std::deque<std::function<void()>> queued_;
  bool closed_ = false;  // guarded by queueMu_
  std::atomic<bool> destroyed_{false};
};

// WebView2 objects live in a single-threaded apartment of the thread that creates them.
bool enterSingleThreadedApartment() {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(hr)) return true;
  logf("web view: this thread cannot host WebView2 (CoInitializeEx): %s", hresultText(hr).c_str());
  return false;
}

}  // namespace

std::shared_ptr<WebView> createWebView(const WebViewOptions& options) {
  const auto runtime = findRuntime();
  if (!runtime) {
    logf("web view: no WebView2 runtime was found (no %.*s next to the program, no usable %.*s, no installed "
         "Evergreen runtime)",
         static_cast<int>(kLoaderFileName.size()), kLoaderFileName.data(),
         static_cast<int>(kBrowserFolderVariable.size()), kBrowserFolderVariable.data());
    return nullptr;
  }
  logf("web view: starting the %s", describe(*runtime).c_str());
  if (!enterSingleThreadedApartment()) return nullptr;
  auto view = std::make_shared<Win32WebView>(options);
  if (auto created = view->create(*runtime); !created) {
    logLine(created.error().message);
    view->destroy();
    return nullptr;
  }
  return view;
}

}  // namespace tavrix::platform
