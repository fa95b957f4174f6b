// A stand-in WebView2 runtime for the tests of Tavrix.exe under Wine, built as WebView2Loader.dll
// and put next to the program, where the host looks for the loader first. It implements, from
// the published WebView2 interface reference, the environment, controller, web view, settings and
// the events the host uses; the pages themselves are shown by a real Chromium that the relay
// (relay.mjs) drives on the Linux side, reached over loopback (TAVRIX_WEBVIEW2_RELAY_PORT, with
// the secret TAVRIX_WEBVIEW2_RELAY_SECRET).
//
// As in WebView2, every completion and event reaches the host later, on the thread that created
// the environment, through that thread's messages; none is called inside the host's own call.
#include <winsock2.h>
// after winsock2:
#include "platform/win32/webview2/webview2_api.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "standin_channel.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace standin {

namespace wv = tavrix::platform::win32::webview2;

// ERROR_INVALID_STATE, what the runtime answers once a controller is closed.
constexpr HRESULT kClosed = HRESULT_FROM_WIN32(5023L);
// NavigateToString takes at most 2 MB of text.
constexpr std::size_t kHtmlLimit = 2u << 20;
// The address WebView2 reports for a document given as a string.
constexpr const char* kStringDocumentUri = "about:blank";

// Reference counting for one interface; `Self` is deleted with its last reference.
template <class Interface>
class ComObject : public Interface {
 public:
  // Only IID_IUnknown is answered. Asking for the object's own interface by its identifier gives
  // E_NOINTERFACE and a null pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object, and its counter with it, may be gone after
    // the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  // A new object starts with one reference, which belongs to whoever created it and has to be
  // released or handed over.
  std::atomic<ULONG> references_{1};
};

// A COM pointer held by the stand-in.
template <class T>
struct Held {
  // Open to direct assignment so that a freshly created object can be adopted with its first
  // reference. Passing it to the constructor instead would raise the count to 2, and the
  // destructor would leave 1 behind, so the object would never be deleted.
  T* p = nullptr;
  Held() = default;
  explicit Held(T* object) : p(object) {
    if (p) p->AddRef();
  }
  Held(const Held& other) : Held(other.p) {}
  Held& operator=(const Held& other) {
    if (this != &other) {
      // The new object gains its reference before the old one loses its own. Two holders may share
      // one object, and releasing first could delete it in between.
      if (other.p) other.p->AddRef();
      if (p) p->Release();
      p = other.p;
    }
    return *this;
  }
  ~Held() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// The handlers registered for one event, by token.
template <class Handler>
class EventHandlers {
 public:
  // Tokens count up from 1 and are not reused, so a stale token cannot remove a later handler.
  // Adding the same handler twice makes two entries with different tokens, and it is then called
  // twice.
  HRESULT add(Handler* handler, wv::EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    token->value = ++last_;
    handlers_.emplace_back(token->value, Held<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(wv::EventRegistrationToken token) {
    // An unknown or already removed token matches nothing and still reports success.
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  template <class... Args>
  void raise(Args... args) const {
    // The copy takes a reference on each handler, so one that is removed during the round stays
    // alive and is still called in it. A handler added during the round is first called at the
    // next one.
    const auto copy = handlers_;  // a handler may remove itself
    for (const auto& [token, handler] : copy) handler->Invoke(args...);
  }

 private:
  std::int64_t last_ = 0;
  std::vector<std::pair<std::int64_t, Held<Handler>>> handlers_;
};

// --- event arguments ---

class NavigationStartingArgs final : public ComObject<wv::ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationStartingArgs(std::string uri, bool userInitiated)
      : uri_(std::move(uri)), userInitiated_(userInitiated) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri, uri_); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return flag(value, userInitiated_); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return flag(value, false); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) override {
    if (headers) *headers = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return flag(value, cancel_); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    // The raising code reads this flag after the handlers have returned. With several handlers the
    // last value written decides, so a later one can undo an earlier cancel.
    cancel_ = value != FALSE;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }

  // Shared by the argument classes and the view for string results. The caller receives its own
  // task-allocated copy, even for an empty text, so a null result can only mean that the
  // allocation failed.
  static HRESULT give(LPWSTR* out, const std::string& text) {
    if (out == nullptr) return E_POINTER;
    *out = taskString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT flag(BOOL* out, bool value) {
    if (out == nullptr) return E_POINTER;
    *out = value ? TRUE : FALSE;
    return S_OK;
  }

 private:
  std::string uri_;
  bool userInitiated_;
  bool cancel_ = false;
};

// Carries the address of a window the page wants to open and brings back whether the host dealt
// with it. The host cannot supply a view of its own for it: put_NewWindow is refused, and
// get_NewWindow succeeds with null.
class NewWindowArgs final : public ComObject<wv::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return NavigationStartingArgs::give(uri, uri_); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(wv::ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(wv::ICoreWebView2** window) override {
    if (window == nullptr) return E_POINTER;
    *window = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled_ = value != FALSE;
    return S_OK;
  }
  bool handled() const { return handled_; }

 private:
  std::string uri_;
  bool handled_ = false;
};

// Keeps the message as JSON text, which get_WebMessageAsJson hands out unchanged. The text is
// parsed again only when the host asks for a plain string.
class WebMessageArgs final : public ComObject<wv::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::string source, std::string json) : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return NavigationStartingArgs::give(source, source_); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    return NavigationStartingArgs::give(json, json_);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    // Parsing without exceptions turns malformed text into a discarded value, which is not a
    // string either. So "hi" in JSON quotes yields hi, while 5, {"a":1} and broken text all give
    // E_INVALIDARG with a null result.
    const Json value = Json::parse(json_, nullptr, false);
    if (!value.is_string()) return E_INVALIDARG;
    return NavigationStartingArgs::give(text, value.get<std::string>());
  }

 private:
  std::string source_;
  std::string json_;
};

class ProcessFailedArgs final : public ComObject<wv::ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(int kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }

 private:
  int kind_;
};

// --- settings ---

// All 18 properties of ICoreWebView2Settings; the host's declaration names the first 16.
class Settings final : public ComObject<wv::ICoreWebView2Settings> {
 public:
  // Stores the switches the host has set and reports them through the callback. The callback gets
  // the whole set collected so far and not just the change: turning off scripts and then developer
  // tools reports one key, then two.
  explicit Settings(std::function<void(const Json&)> changed) : changed_(std::move(changed)) {}
// A property that was never written has no key in values_, so its getter falls back to TRUE. The
// key passed here is also the name the relay receives, so changing one changes the protocol.
#define STANDIN_SETTING(Name, key)                                                   \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                       \
    return NavigationStartingArgs::flag(value, values_.value(key, true));            \
  }                                                                                  \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                        \
    values_[key] = value != FALSE;                                                   \
    changed_(values_);                                                               \
    return S_OK;                                                                     \
  }
  STANDIN_SETTING(IsScriptEnabled, "scriptEnabled")
  STANDIN_SETTING(IsWebMessageEnabled, "webMessageEnabled")
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled, "defaultScriptDialogsEnabled")
  STANDIN_SETTING(IsStatusBarEnabled, "statusBarEnabled")
  STANDIN_SETTING(AreDevToolsEnabled, "devToolsEnabled")
  STANDIN_SETTING(AreDefaultContextMenusEnabled, "defaultContextMenusEnabled")
  STANDIN_SETTING(AreHostObjectsAllowed, "hostObjectsAllowed")
  STANDIN_SETTING(IsZoomControlEnabled, "zoomControlEnabled")
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) {
    // The interface does not declare this property, so the pair cannot come from the macro, whose
    // override would not compile. It shares the same stored values and the same default of TRUE.
    return NavigationStartingArgs::flag(value, values_.value("builtInErrorPageEnabled", true));
  }
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) {
    values_["builtInErrorPageEnabled"] = value != FALSE;
    changed_(values_);
    return S_OK;
  }
#undef STANDIN_SETTING

 private:
  Json values_ = Json::object();
  std::function<void(const Json&)> changed_;
};

// --- the web view and its controller ---

class View;

// The live views of one channel, by id: what the relay says about a view goes to it. A view
// removes itself when it ends.
struct ViewRegistry {
  // Plain pointers that hold no reference, so being listed does not keep a view alive. Code that
  // calls into a view from here has to take a reference first, because a host handler may release
  // the last other one.
  std::map<int, View*> views;
};

// Turns the host's calls into messages for the relay, and the relay's reports into events and
// script results for the host. Navigation by the host is deferred through the channel, while most
// other calls send their message at once. After close the object can live on through the host's
// references, but calls that would act on the page answer kClosed.
class View final : public ComObject<wv::ICoreWebView2> {
 public:
  View(std::shared_ptr<Channel> channel, std::shared_ptr<ViewRegistry> registry, int id)
      : channel_(std::move(channel)), registry_(std::move(registry)), id_(id) {
    registry_->views[id_] = this;
    settings_ = new Settings([this](const Json& values) { send({{"op", "settings"}, {"values", values}}); });
  }

  int id() const { return id_; }
  // Reached from the controller's Close and from the destructor, so a second call has to do
  // nothing. The flag is set before any handler runs: a handler that calls ExecuteScript gets
  // kClosed and cannot add to the map being walked. Scripts still waiting are completed with
  // E_ABORT, and the reference taken for each is given back.
  void close() {
    if (closed_) return;
    closed_ = true;
    send({{"op", "closeView"}});
    for (auto& [id, handler] : scriptsRunning_) {
      handler->Invoke(E_ABORT, L"null");
      handler->Release();
    }
    scriptsRunning_.clear();
  }

  // What the relay reports about this view's page.
  void receive(const Json& message) {
    // Dispatches on the op name. A message with a missing or unknown op matches none of the cases
    // and is ignored. A process failure without a kind counts as an exited render process.
    const std::string op = message.value("op", "");
    if (op == "executed") return scriptDone(message);
    if (op == "message") return pageMessage(message);
    if (op == "navigationStarting") return pageNavigation(message);
    if (op == "newWindow") return pageNewWindow(message);
    if (op == "processFailed") return processFailed(message.value("kind", wv::kRenderProcessExited));
  }

  // Used both for a failure the relay reports and for the loss of the connection itself. The view
  // is not closed by it, so the host still has to close the controller.
  void processFailed(int kind) {
    if (closed_) return;
    Held<ProcessFailedArgs> args;
    args.p = new ProcessFailedArgs(kind);
    processFailed_.raise(static_cast<wv::ICoreWebView2*>(this), static_cast<wv::ICoreWebView2ProcessFailedEventArgs*>(args.p));
  }

  HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** settings) override {
    if (settings == nullptr) return E_POINTER;
    if (closed_) return kClosed;
    // The caller gets a reference of its own, and the view keeps the one from creation until its
    // destructor.
    settings_->AddRef();
    *settings = settings_;
    return S_OK;
  }
  // Reports the last address that passed NavigationStarting, not one still queued or cancelled. It
  // starts as about:blank and stays readable after close.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return NavigationStartingArgs::give(uri, source_); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (uri == nullptr) return E_INVALIDARG;
    if (closed_) return kClosed;
    // S_OK means that the navigation is queued. Handlers have not seen it yet and may still cancel
    // it, and its address is not yet the source.
    startNavigation(utf8(uri), {{"op", "navigate"}, {"url", utf8(uri)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    if (html == nullptr) return E_INVALIDARG;
    if (closed_) return kClosed;
    std::string text = utf8(html);
    // The limit applies to the UTF-8 bytes and not to the characters of the argument. Exactly
    // 2,097,152 bytes still pass, and a text of 1,100,000 letters "é" is refused because it takes
    // 2,200,000.
    if (text.size() > kHtmlLimit) return E_INVALIDARG;
    startNavigation(kStringDocumentUri, {{"op", "navigate"}, {"html", std::move(text)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv::ICoreWebView2NavigationStartingEventHandler* handler,
                                                   wv::EventRegistrationToken* token) override {
    return navigationStarting_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(wv::EventRegistrationToken token) override {
    return navigationStarting_.remove(token);
  }
  // Events the host does not use: accepted, never raised.
#define STANDIN_QUIET_EVENT(Name)                                                                     \
  HRESULT STDMETHODCALLTYPE add_##Name(IUnknown* handler, wv::EventRegistrationToken* token) override { \
    if (handler == nullptr || token == nullptr) return E_POINTER;                                     \
    token->value = ++quietTokens_;                                                                    \
    return S_OK;                                                                                      \
  }                                                                                                   \
  HRESULT STDMETHODCALLTYPE remove_##Name(wv::EventRegistrationToken) override { return S_OK; }
  // The handlers of these events are not stored or referenced, so removal has nothing to undo. The
  // tokens come from one counter shared by the group, which keeps them distinct across these
  // events.
  STANDIN_QUIET_EVENT(ContentLoading)
  STANDIN_QUIET_EVENT(SourceChanged)
  STANDIN_QUIET_EVENT(HistoryChanged)
  STANDIN_QUIET_EVENT(NavigationCompleted)
  STANDIN_QUIET_EVENT(FrameNavigationStarting)
  STANDIN_QUIET_EVENT(FrameNavigationCompleted)
  STANDIN_QUIET_EVENT(ScriptDialogOpening)
  STANDIN_QUIET_EVENT(PermissionRequested)
#undef STANDIN_QUIET_EVENT
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv::ICoreWebView2ProcessFailedEventHandler* handler,
                                              wv::EventRegistrationToken* token) override {
    return processFailed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(wv::EventRegistrationToken token) override {
    return processFailed_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (script == nullptr) return E_INVALIDARG;
    if (closed_) return kClosed;
    // The id is chosen here instead of by the relay, so the completion can be posted without
    // waiting for an answer. The first script of a view gets "1" and the next "2".
    const std::string id = std::to_string(++lastScript_);
    send({{"op", "addScript"}, {"id", id}, {"script", utf8(script)}});
    if (handler != nullptr) {
      // The handler needs a reference of its own, because the caller may release it before the
      // posted work runs.
      Held<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
      channel_->post([done, id] { done->Invoke(S_OK, wide(id).c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    if (id == nullptr) return E_INVALIDARG;
    // The id is passed on without checking that it was ever handed out, and success says nothing
    // about whether the relay knew it.
    send({{"op", "removeScript"}, {"id", utf8(id)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, wv::ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (script == nullptr) return E_INVALIDARG;
    if (closed_) return kClosed;
    const std::int64_t id = ++lastExecution_;
    // Without a handler the script still runs, but nothing is recorded, so the relay's answer
    // finds no entry and is dropped. With one, the map owns a reference that scriptDone or close
    // releases. The entry is made before the request is sent.
    if (handler != nullptr) {
      handler->AddRef();
      scriptsRunning_[id] = handler;
    }
    send({{"op", "execute"}, {"id", id}, {"script", utf8(script)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (closed_) return kClosed;
    send({{"op", "reload"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (json == nullptr) return E_INVALIDARG;
    if (closed_) return kClosed;
    // Parsing first refuses malformed text here, before anything reaches the page. What is sent is
    // the value written out again, so spacing may differ: { "a" : 1 } travels as {"a":1}.
    const Json parsed = Json::parse(utf8(json), nullptr, false);
    if (parsed.is_discarded()) return E_INVALIDARG;
    send({{"op", "post"}, {"json", parsed.dump()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (text == nullptr) return E_INVALIDARG;
    if (closed_) return kClosed;
    // Wrapping the text as a JSON value adds the quotes and escapes: hi is sent as "hi" and
    // arrives as a string. Even a text that looks like JSON, such as {"a":1}, stays a string this
    // way.
    send({{"op", "post"}, {"json", Json(utf8(text)).dump()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   wv::EventRegistrationToken* token) override {
    return webMessages_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(wv::EventRegistrationToken token) override {
    return webMessages_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
    if (value == nullptr) return E_POINTER;
    *value = 0;
    return S_OK;
  }
  // No history is kept. Both queries answer FALSE, and GoBack and GoForward succeed without
  // sending anything.
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override { return NavigationStartingArgs::flag(value, false); }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override { return NavigationStartingArgs::flag(value, false); }
  HRESULT STDMETHODCALLTYPE GoBack() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown** receiver) override {
    if (receiver) *receiver = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv::ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   wv::EventRegistrationToken* token) override {
    return newWindows_.add(handler, token);
  }

  // Stamps the view's id on every outgoing message, replacing any "view" already there. The
  // relay's messages carry the same key, by which the environment finds the view again. Taking the
  // message by value leaves the caller's copy untouched.
  void send(Json message) {
    message["view"] = id_;
    channel_->send(message);
  }

 private:
  ~View() override {
    // Leaving the registry comes first, so no message can look up a view that is being destroyed.
    // close then tells the relay, unless the controller has done so already. The settings go last,
    // after the view has finished using the channel.
    registry_->views.erase(id_);
    close();
    settings_->Release();
  }

  // NavigationStarting runs first, later on this thread; a cancelled navigation goes nowhere.
  void startNavigation(std::string uri, Json request) {
    // The queued work holds a reference, so the view survives until it has run even if the host
    // lets go meanwhile.
    Held<View> self(this);
    channel_->post([self, uri = std::move(uri), request = std::move(request)] {
      // The host may have closed the view between the call and this moment. The queued navigation
      // is then dropped without an event.
      if (self->closed_) return;
      Held<NavigationStartingArgs> args;
      args.p = new NavigationStartingArgs(uri, false);
      self->navigationStarting_.raise(static_cast<wv::ICoreWebView2*>(self.p),
                                      static_cast<wv::ICoreWebView2NavigationStartingEventArgs*>(args.p));
      // The source changes only once the handlers have let the navigation pass. If page A is shown
      // and a handler cancels B, get_Source still answers A and the relay is told of the
      // cancellation instead of being asked to load B.
      if (args->cancelled()) {
        self->send({{"op", "navigationCancelled"}, {"uri", uri}});
        return;
      }
      self->source_ = uri;
      self->send(request);
    });
  }

  void scriptDone(const Json& message) {
    // Execution ids start at 1, so a message without an id reads as 0 and matches nothing. The
    // same happens to an answer for a script that close has already completed.
    const auto found = scriptsRunning_.find(message.value("id", std::int64_t{0}));
    if (found == scriptsRunning_.end()) return;
    auto* handler = found->second;
    // The entry is removed before the handler runs. If the handler closes the view, close would
    // otherwise find it still waiting, complete it a second time and release it once too often.
    scriptsRunning_.erase(found);
    if (message.contains("error")) {
      handler->Invoke(E_FAIL, L"null");
    } else {
      // An answer without a result is delivered as the JSON text null, as is a failed script, so
      // the host receives a valid string either way. An error is told apart by E_FAIL.
      handler->Invoke(S_OK, wide(message.value("json", std::string("null"))).c_str());
    }
    handler->Release();
  }

  void pageMessage(const Json& message) {
    if (closed_) return;
    Held<WebMessageArgs> args;
    // A message that does not name its source is credited to the view's current address, and one
    // without content is delivered as JSON null.
    args.p = new WebMessageArgs(message.value("source", source_), message.value("json", std::string("null")));
    webMessages_.raise(static_cast<wv::ICoreWebView2*>(this), static_cast<wv::ICoreWebView2WebMessageReceivedEventArgs*>(args.p));
  }

  // A navigation the page started itself (a link, a script): the relay holds it until answered.
  void pageNavigation(const Json& message) {
    const std::string uri = message.value("uri", "");
    // The page waits for a decision, so one is sent even when the view is closed, and in that case
    // it is a refusal. In an open view the handlers decide, and with no handler registered the
    // navigation goes ahead.
    bool cancel = true;
    if (!closed_) {
      Held<NavigationStartingArgs> args;
      args.p = new NavigationStartingArgs(uri, message.value("userInitiated", false));
      navigationStarting_.raise(static_cast<wv::ICoreWebView2*>(this),
                                static_cast<wv::ICoreWebView2NavigationStartingEventArgs*>(args.p));
      cancel = args->cancelled();
      if (!cancel) source_ = uri;
    }
    // The id is echoed unchanged so that the relay can match the answer to the navigation it is
    // holding.
    send({{"op", "navigationDecision"}, {"id", message.value("id", 0)}, {"cancel", cancel}});
  }

  void pageNewWindow(const Json& message) {
    if (closed_) return;
    Held<NewWindowArgs> args;
    args.p = new NewWindowArgs(message.value("uri", ""));
    newWindows_.raise(static_cast<wv::ICoreWebView2*>(this), static_cast<wv::ICoreWebView2NewWindowRequestedEventArgs*>(args.p));
    // Sent after all handlers have returned, because any of them may set the flag. With no handler
    // registered the relay is told that the request was not handled.
    send({{"op", "newWindowDecision"}, {"uri", message.value("uri", "")}, {"handled", args->handled()}});
  }

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<ViewRegistry> registry_;
  const int id_;
  Settings* settings_ = nullptr;
  bool closed_ = false;
  std::string source_ = kStringDocumentUri;
  std::int64_t lastScript_ = 0;
  std::int64_t lastExecution_ = 0;
  std::int64_t quietTokens_ = 0;
  std::map<std::int64_t, wv::ICoreWebView2ExecuteScriptCompletedHandler*> scriptsRunning_;
  EventHandlers<wv::ICoreWebView2NavigationStartingEventHandler> navigationStarting_;
  EventHandlers<wv::ICoreWebView2WebMessageReceivedEventHandler> webMessages_;
  EventHandlers<wv::ICoreWebView2NewWindowRequestedEventHandler> newWindows_;
  EventHandlers<wv::ICoreWebView2ProcessFailedEventHandler> processFailed_;
};

// Places and shows one view on behalf of the host, and decides when it ends. It owns one reference
// to the view, and a null view_ is what marks it as closed. Stored values such as bounds and
// visibility can still be read then, while calls that need the view answer kClosed.
class Controller final : public ComObject<wv::ICoreWebView2Controller> {
 public:
  // Takes over the view's creation reference without adding one, so the caller must not release
  // the view afterwards.
  Controller(View* view, HWND parent) : view_(view), parent_(parent) {}

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override { return NavigationStartingArgs::flag(value, visible_); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    if (closed()) return kClosed;
    visible_ = value != FALSE;
    view_->send({{"op", "visible"}, {"value", visible_}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    if (bounds == nullptr) return E_POINTER;
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (closed()) return kClosed;
    bounds_ = bounds;
    // The rectangle travels as edges in the order left, top, right, bottom and not as a size. A
    // view 100 wide and 200 high at (10, 20) is sent as [10, 20, 110, 220].
    view_->send({{"op", "bounds"}, {"rect", {bounds.left, bounds.top, bounds.right, bounds.bottom}}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
    if (zoom == nullptr) return E_POINTER;
    *zoom = zoom_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
    // The factor must be above zero. It is kept for get_ZoomFactor and not sent to the relay, so
    // it does not change the page.
    if (zoom <= 0) return E_INVALIDARG;
    zoom_ = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, wv::EventRegistrationToken* token) override { return quiet(token); }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(wv::EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    // The zoom is checked first, so a bad factor leaves the bounds as they were.
    if (const HRESULT hr = put_ZoomFactor(zoom); FAILED(hr)) return hr;
    return put_Bounds(bounds);
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
    if (closed()) return kClosed;
    view_->send({{"op", "focus"}, {"reason", reason}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, wv::EventRegistrationToken* token) override { return quiet(token); }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(wv::EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, wv::EventRegistrationToken* token) override { return quiet(token); }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(wv::EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, wv::EventRegistrationToken* token) override { return quiet(token); }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(wv::EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, wv::EventRegistrationToken* token) override {
    return quiet(token);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(wv::EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    if (parent == nullptr) return E_POINTER;
    *parent = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    // Only remembers the window. The relay learns of a position under the new parent with the next
    // NotifyParentWindowPositionChanged.
    parent_ = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (closed()) return kClosed;
    // Zeroed beforehand, so a parent that no longer exists yields an empty rectangle instead of
    // stray values. The result is in screen coordinates, unlike the client rectangle sent when the
    // view is created.
    RECT rect{};
    ::GetWindowRect(parent_, &rect);
    view_->send({{"op", "parentMoved"}, {"rect", {rect.left, rect.top, rect.right, rect.bottom}}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (view_ == nullptr) return S_OK;
    // The view is closed explicitly because releasing it may not destroy it: the host can hold
    // references from get_CoreWebView2. Closing has to come before the release, which may delete
    // the view. Calling Close again finds no view and succeeds.
    view_->close();
    view_->Release();
    view_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** view) override {
    if (view == nullptr) return E_POINTER;
    if (closed()) return kClosed;
    view_->AddRef();
    *view = view_;
    return S_OK;
  }

 private:
  // A host that just drops its last reference still ends the page this way.
  ~Controller() override { Close(); }
  bool closed() const { return view_ == nullptr; }
  // Used for the events this class does not raise. The handler is ignored, even when it is null,
  // and just the token has to be given. One counter serves them all, so tokens differ between
  // events.
  HRESULT quiet(wv::EventRegistrationToken* token) {
    if (token == nullptr) return E_POINTER;
    token->value = ++quietTokens_;
    return S_OK;
  }

  View* view_;
  HWND parent_;
  bool visible_ = true;
  RECT bounds_{};
  double zoom_ = 1.0;
  std::int64_t quietTokens_ = 0;
};

// One environment: one channel to the relay and the views created through it.
class Environment final : public ComObject<wv::ICoreWebView2Environment> {
 public:
  explicit Environment(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
    // The callbacks hold the registry and not the environment, so views keep receiving messages
    // after the host has released the environment. Holding the channel here would make it own
    // itself, and it would never be destroyed.
    channel_->setReceiver([registry = registry_](const Json& message) {
      // View ids start at 1, so a message without one finds nothing. Late messages for a view that
      // has ended are dropped in the same way.
      const auto found = registry->views.find(message.value("view", 0));
      if (found == registry->views.end()) return;
      Held<View> view(found->second);  // a handler may release the view meanwhile
      view->receive(message);
    });
    // The relay gone is the browser gone, for every view of this channel.
    channel_->setDisconnected([registry = registry_] {
      // References to all the views are collected before any handler runs. A handler may release a
      // view, whose destructor erases it from the map, and that would upset a loop walking the map
      // directly.
      std::vector<Held<View>> views;
      for (auto& [id, view] : registry->views) views.emplace_back(view);
      for (auto& view : views) view->processFailed(wv::kBrowserProcessExited);
    });
  }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (handler == nullptr) return E_POINTER;
    if (!::IsWindow(parent)) return E_INVALIDARG;
    // Once the connection is lost, no further views can be created through this environment. The
    // refusal is the return value, and the handler is not called.
    if (!channel_->connected()) return HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED);
    auto* view = new View(channel_, registry_, ++lastView_);
    RECT client{};
    ::GetClientRect(parent, &client);
    // Sent before the controller exists, so it is the first message about this view and the relay
    // knows the id before any later one arrives. The starting size is the parent's whole client
    // area.
    view->send({{"op", "createView"}, {"rect", {client.left, client.top, client.right, client.bottom}}});
    auto* controller = new Controller(view, parent);
    Held<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    channel_->post([done, controller] {
      // The host has to take its own reference inside the handler if it wants to keep the
      // controller. Otherwise the release that follows is the last one, and it closes the view
      // again.
      done->Invoke(S_OK, controller);
      controller->Release();
    });
    return S_OK;
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<ViewRegistry> registry_ = std::make_shared<ViewRegistry>();
  int lastView_ = 0;
};

// Failures are returned directly and the handler is then not called. On success the handler runs
// later from the message queue, so the calling thread has to pump messages to receive the
// environment.
HRESULT createEnvironment(LPCWSTR userDataFolder, wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  const std::string port = environmentText(L"TAVRIX_WEBVIEW2_RELAY_PORT");
  const std::string secret = environmentText(L"TAVRIX_WEBVIEW2_RELAY_SECRET");
  // Without its relay this runtime has no browser: as a runtime that is not installed.
  if (port.empty() || secret.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto channel = std::make_shared<Channel>();
  // A null folder is sent as an empty string.
  const Json hello{{"userDataFolder", utf8(userDataFolder)},
                   {"browserArguments", environmentText(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")}};
  if (const std::string failure = Channel::open(*channel, std::atoi(port.c_str()), secret, hello); !failure.empty()) {
    ::OutputDebugStringA(("stand-in WebView2: " + failure + "\n").c_str());
    // The channel has its last owner here, so returning destroys it and cleans up whatever open
    // had already made.
    return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
  }
  // The constructor installs the receiver after the reader has started, yet no line is lost. Lines
  // already read wait in this thread's queue, and they are not handled before the thread pumps
  // messages again.
  auto* environment = new Environment(channel);
  Held<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  channel->post([done, environment] {
    done->Invoke(S_OK, environment);
    // Gives up the creation reference. If the host kept neither the environment nor a view, this
    // also ends the channel.
    environment->Release();
  });
  return S_OK;
}

}  // namespace standin

#pragma GCC diagnostic pop

// The loader's documented entry point. The stand-in stays loaded once used: its reader threads
// and posted work must not outlive its code.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR userDataFolder, IUnknown*,
    tavrix::platform::win32::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The function's own address identifies the module to pin. A pinned module stays until the
  // process ends, however often it is freed, so repeating this on every call does no harm.
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&CreateCoreWebView2EnvironmentWithOptions), &self);
  // The first and third arguments are ignored; just the user data folder and the handler have an
  // effect.
  return standin::createEnvironment(userDataFolder, handler);
}
