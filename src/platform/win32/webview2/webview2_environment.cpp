// Starting a WebView2 environment: WebView2Loader.dll's documented export, or the runtime DLL's
// own entry point that the loader calls.
#include "platform/win32/webview2/webview2_environment.h"

#include <utility>

#include "common/text.h"

namespace tavrix::platform::win32::webview2 {

namespace {

// The runtime kinds EmbeddedBrowserWebView.dll's entry point takes.
constexpr int kInstalledRuntime = 0;
constexpr int kFixedRuntime = 1;

// LOAD_WITH_ALTERED_SEARCH_PATH: the DLL's own dependencies come from its folder first.
Result<RuntimeModule> loadByFullPath(const fs::path& dll) {
  if (!dll.is_absolute()) return fail("web view: refusing to load " + utf8Text(dll) + ": not a full path");
  HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return fail(strf("web view: cannot load %s: %s", utf8Text(dll).c_str(), systemMessage(::GetLastError()).c_str()));
  }
  return RuntimeModule(module);
}

HRESULT callEntryPoint(const RuntimeChoice& runtime, HMODULE module, const std::wstring& userDataFolder,
                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler, bool& found) {
  const wchar_t* folder = userDataFolder.empty() ? nullptr : userDataFolder.c_str();
  if (runtime.kind == RuntimeKind::Loader) {
    const auto create = procAddress<CreateEnvironmentWithOptionsFn>(module, kLoaderExport);
    found = create != nullptr;
    return found ? create(nullptr, folder, nullptr, handler) : E_NOTIMPL;
  }
  const auto create = procAddress<CreateEnvironmentInternalFn>(module, kRuntimeExport);
  found = create != nullptr;
  const int kind = runtime.kind == RuntimeKind::Fixed ? kFixedRuntime : kInstalledRuntime;
  return found ? create(true, kind, folder, nullptr, handler) : E_NOTIMPL;
}

}  // namespace

RuntimeModule::RuntimeModule(RuntimeModule&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}

RuntimeModule& RuntimeModule::operator=(RuntimeModule&& other) noexcept {
  if (this != &other) {
    if (module_ != nullptr) ::FreeLibrary(module_);
    module_ = std::exchange(other.module_, nullptr);
  }
  return *this;
}

RuntimeModule::~RuntimeModule() {
  if (module_ != nullptr) ::FreeLibrary(module_);
}

Result<RuntimeModule> startEnvironment(const RuntimeChoice& runtime, const std::wstring& userDataFolder,
                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  auto module = loadByFullPath(runtime.dll);
  if (!module) return module;
  bool found = false;
  const HRESULT hr = callEntryPoint(runtime, module->get(), userDataFolder, handler, found);
  if (!found) return fail("web view: " + describe(runtime) + " does not export the environment entry point");
  if (FAILED(hr)) {
    return fail(strf("web view: %s refused to create an environment: %s", describe(runtime).c_str(),
                     hresultText(hr).c_str()));
  }
  return module;
}

std::string hresultText(HRESULT hr) {
  return strf("0x%08lx (%s)", static_cast<unsigned long>(hr), systemMessage(static_cast<DWORD>(hr)).c_str());
}

}  // namespace tavrix::platform::win32::webview2
