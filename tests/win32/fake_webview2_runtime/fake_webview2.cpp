// A fake WebView2 runtime (FAKE_WEBVIEW2_RUNTIME) or loader (FAKE_WEBVIEW2_LOADER): its entry point
// appends one line to the file named by TAVRIX_FAKE_WEBVIEW2_REPORT ("runtime KIND FOLDER" or
// "loader FOLDER", the user-data folder in UTF-8), accepts the request and fails it a moment later
// through a thread timer, so the host has to wait for the answer in its message loop.
#include "platform/win32/webview2/webview2_api.h"

#include <cstdio>
#include <string>

namespace {

using tavrix::platform::win32::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

// What the fake answers: the runtime could not start a browser.
constexpr HRESULT kCreationFailure = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* pendingHandler = nullptr;

std::string utf8(const wchar_t* text) {
  if (text == nullptr) return "(none)";
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

void report(const std::string& line) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"TAVRIX_FAKE_WEBVIEW2_REPORT", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  FILE* file = ::_wfopen(path, L"ab");
  if (file == nullptr) return;
  std::fputs((line + "\n").c_str(), file);
  std::fclose(file);
}

void CALLBACK failCreation(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler = pendingHandler;
  pendingHandler = nullptr;
  if (handler == nullptr) return;
  handler->Invoke(kCreationFailure, nullptr);
  handler->Release();
}

HRESULT accept(const std::string& line, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  report(line);
  if (handler == nullptr) return E_POINTER;
  if (pendingHandler != nullptr) return HRESULT_FROM_WIN32(ERROR_BUSY);
  if (::SetTimer(nullptr, 0, 10, failCreation) == 0) return HRESULT_FROM_WIN32(::GetLastError());
  handler->AddRef();
  pendingHandler = handler;
  return S_OK;
}

}  // namespace

#ifdef FAKE_WEBVIEW2_RUNTIME
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int runtimeKind, LPCWSTR userDataFolder, IUnknown*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return accept("runtime " + std::to_string(runtimeKind) + " " + utf8(userDataFolder), handler);
}
#endif

#ifdef FAKE_WEBVIEW2_LOADER
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR userDataFolder, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return accept("loader " + utf8(userDataFolder), handler);
}
#endif
