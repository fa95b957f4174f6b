#pragma once
// Starting a WebView2 environment through the runtime findRuntime chose. Not for use outside
// src/platform/win32.
#include <string>

#include "common/result.h"
#include "platform/win32/webview2/webview2_api.h"
#include "platform/win32/webview2/webview2_runtime.h"

namespace tavrix::platform::win32::webview2 {

// The loaded loader or runtime DLL; freed with this object unless kept loaded (a runtime that may
// still call back into the program must stay in memory).
class RuntimeModule {
 public:
  RuntimeModule() = default;
  explicit RuntimeModule(HMODULE module) : module_(module) {}
  RuntimeModule(const RuntimeModule&) = delete;
  RuntimeModule& operator=(const RuntimeModule&) = delete;
  RuntimeModule(RuntimeModule&& other) noexcept;
  RuntimeModule& operator=(RuntimeModule&& other) noexcept;
  ~RuntimeModule();

  HMODULE get() const { return module_; }
  void keepLoaded() { module_ = nullptr; }

 private:
  HMODULE module_ = nullptr;
};

// Loads the chosen DLL by its full path and asks it for an environment with the user-data folder;
// `handler` is called when the environment is ready or its creation failed (possibly before this
// returns). An error when the DLL cannot be loaded, lacks its export or refuses at once; the
// handler is not called then.
Result<RuntimeModule> startEnvironment(const RuntimeChoice& runtime, const std::wstring& userDataFolder,
                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// "0x80070002 (The system cannot find the file specified.)"
std::string hresultText(HRESULT hr);

}  // namespace tavrix::platform::win32::webview2
