#pragma once
// The host's COM handler objects: a reference-counted IUnknown around a std::function that Invoke
// calls. Each handler answers QueryInterface for IUnknown and its own interface id only.
// Not for use outside src/platform/win32.
#include <atomic>
#include <exception>
#include <functional>
#include <utility>

#include "common/log.h"
#include "platform/win32/webview2/webview2_api.h"

namespace tavrix::platform::win32::webview2 {

// Interface: one of the handler interfaces of webview2_api.h; kIid: its interface id.
// Args: the parameters of its Invoke. The callback's failure never crosses into the runtime:
// an exception is logged and Invoke answers S_OK, as the runtime ignores handler results anyway.
// A handler ends with its last Release; like the interfaces, it has no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, const IID& kIid, class... Args>
class Handler final : public Interface {
 public:
  using Callback = std::function<void(Args...)>;

  // A new handler with one reference, owned by the caller (release it when done).
  static Handler* create(Callback callback) { return new Handler(std::move(callback)); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }

  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      if (callback_) callback_(args...);
    } catch (const std::exception& e) {
      logf("web view: a WebView2 callback failed: %s", e.what());
    } catch (...) {
      logLine("web view: a WebView2 callback failed with an unknown exception");
    }
    return S_OK;
  }

 private:
  explicit Handler(Callback callback) : callback_(std::move(callback)) {}
  ~Handler() = default;

  Callback callback_;
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

using EnvironmentCompletedHandler =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, kIidEnvironmentCompletedHandler, HRESULT,
            ICoreWebView2Environment*>;
using ControllerCompletedHandler =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, kIidControllerCompletedHandler, HRESULT,
            ICoreWebView2Controller*>;
using AddScriptCompletedHandler = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                          kIidAddScriptCompletedHandler, HRESULT, LPCWSTR>;
using ExecuteScriptCompletedHandler =
    Handler<ICoreWebView2ExecuteScriptCompletedHandler, kIidExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using WebMessageReceivedHandler = Handler<ICoreWebView2WebMessageReceivedEventHandler,
                                          kIidWebMessageReceivedEventHandler, ICoreWebView2*,
                                          ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStartingHandler = Handler<ICoreWebView2NavigationStartingEventHandler,
                                          kIidNavigationStartingEventHandler, ICoreWebView2*,
                                          ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequestedHandler = Handler<ICoreWebView2NewWindowRequestedEventHandler,
                                          kIidNewWindowRequestedEventHandler, ICoreWebView2*,
                                          ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailedHandler = Handler<ICoreWebView2ProcessFailedEventHandler, kIidProcessFailedEventHandler,
                                     ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// Owns one reference to a COM object and releases it.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller already holds.
  explicit ComRef(T* object) : object_(object) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  ~ComRef() { reset(); }

  // Holds `object` with a reference of its own.
  static ComRef retain(T* object) {
    if (object != nullptr) object->AddRef();
    return ComRef(object);
  }

  void reset(T* object = nullptr) {
    if (object_ != nullptr) object_->Release();
    object_ = object;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For out-parameters: releases what is held and answers the slot.
  T** put() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace tavrix::platform::win32::webview2
