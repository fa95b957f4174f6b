// The platform layer on real Windows. The only file of the program that includes <windows.h>.
// Strings cross this boundary as UTF-8 and go to the W functions as UTF-16.
// Command-line splitting lives in platform/cmdline.cpp, shared with the simulated host.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
// Winsock 2 and the IP helper types must come before <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// after windows.h:
#include <sddl.h>
#include <wininet.h>
#include <commdlg.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <cwchar>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/dpapi.h"
#include "platform/folders.h"
#include "platform/hidden_cmd.h"
#include "platform/interactive_user.h"
#include "platform/network.h"
#include "platform/named_mutex.h"
#include "common/log.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "platform/webview.h"
#include "platform/window.h"

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "user32.lib")
#pragma comment(lib, "comdlg32.lib")
#pragma comment(lib, "ws2_32.lib")
#endif

namespace tavrix::platform {

namespace fs = std::filesystem;

namespace {

// --- text ---

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

// FormatMessage text of a system error code, without the trailing line break.
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::string text = narrow(std::wstring_view(buffer, length));
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::unexpected<Error> failWith(LSTATUS status) { return fail(systemMessage(static_cast<DWORD>(status))); }

// --- registry ---

HKEY hiveKey(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case Hive::Users:
      return HKEY_USERS;
    case Hive::CurrentUser:
      break;
  }
  return HKEY_CURRENT_USER;
}

// Same view of HKLM\SOFTWARE from 32-bit and 64-bit builds.
constexpr REGSAM kView = KEY_WOW64_64KEY;

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

LSTATUS createKey(Hive hive, std::string_view key, RegKey& opened) {
  return ::RegCreateKeyExW(hiveKey(hive), widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE | kView, nullptr, opened.out(), nullptr);
}

LSTATUS openKey(Hive hive, std::string_view key, REGSAM access, RegKey& opened) {
  return ::RegOpenKeyExW(hiveKey(hive), widen(key).c_str(), 0, access | kView, opened.out());
}

Result<void> setValue(Hive hive, std::string_view key, std::string_view name, DWORD type, const void* data,
                      DWORD size) {
  RegKey opened;
  if (LSTATUS status = createKey(hive, key, opened); status != ERROR_SUCCESS) return failWith(status);
  const LSTATUS status = ::RegSetValueExW(opened.get(), widen(name).c_str(), 0, type,
                                          static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) return failWith(status);
  return ok();
}

// Names listed by an enumeration function (RegEnumKeyExW or RegEnumValueW).
template <class Enumerate>
std::vector<std::string> enumerateNames(Hive hive, std::string_view key, REGSAM access, Enumerate enumerate) {
  std::vector<std::string> names;
  RegKey opened;
  if (openKey(hive, key, access, opened) != ERROR_SUCCESS) return names;
  std::wstring buffer(16384, L'\0');  // the longest key or value name the registry allows
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    const LSTATUS status = enumerate(opened.get(), index, buffer.data(), &length);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) break;
    names.push_back(narrow(std::wstring_view(buffer.data(), length)));
  }
  return names;
}

// A function of a loaded module, typed; nullptr when the module lacks it.
template <class Fn>
Fn procAddress(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// --- data protection (crypt32 is loaded on demand: "available" means it was found) ---

using CryptProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                     DATA_BLOB*);
using CryptUnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                       DATA_BLOB*);

struct Crypt32 {
  CryptProtectFn protect = nullptr;
  CryptUnprotectFn unprotect = nullptr;
};

const Crypt32& crypt32() {
  static const Crypt32 functions = [] {
    Crypt32 f;
    HMODULE module = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
      f.protect = procAddress<CryptProtectFn>(module, "CryptProtectData");
      f.unprotect = procAddress<CryptUnprotectFn>(module, "CryptUnprotectData");
    }
    return f;
  }();
  return functions;
}

DATA_BLOB blobOf(std::string_view bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

std::string takeBlob(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  ::LocalFree(blob.pbData);
  return bytes;
}

// --- crash reports ---

int crashReportFd = -1;

void writeText(const char* text) {
  if (crashReportFd >= 0) ::_write(crashReportFd, text, static_cast<unsigned>(std::strlen(text)));
}

// One line per frame: module!+offset [address]. No symbol server needed; dumps give the rest.
std::string formatFrames(void* const* frames, USHORT count) {
  std::string out;
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = L"?";
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module)) {
      ::GetModuleFileNameW(module, path, MAX_PATH);
    }
    const std::string name = fs::path(path).filename().string();
    char line[512];
    std::snprintf(line, sizeof line, "%s(+0x%llx) [%p]\n", name.c_str(),
                  static_cast<unsigned long long>(reinterpret_cast<const char*>(frames[i]) -
                                                  reinterpret_cast<const char*>(module)),
                  frames[i]);
    out += line;
  }
  return out;
}

void writeStack() {
  void* frames[64];
  const USHORT count = ::RtlCaptureStackBackTrace(1, 64, frames, nullptr);
  writeText(formatFrames(frames, count).c_str());
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  char line[64];
  std::snprintf(line, sizeof line, "FATAL: exception 0x%08lX\n",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  writeText(line);
  writeStack();
  return EXCEPTION_CONTINUE_SEARCH;  // Windows Error Reporting still writes its dump
}

void onAbortSignal(int signal) {
  char line[32];
  std::snprintf(line, sizeof line, "FATAL: signal %d\n", signal);
  writeText(line);
  writeStack();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// --- dialogs ---

// "Label\0pattern\0...\0\0", as OPENFILENAME wants its filter.
std::wstring filterString(const std::vector<std::pair<std::string, std::string>>& filters) {
  std::wstring out;
  for (const auto& [label, pattern] : filters) {
    out += widen(label);
    out.push_back(L'\0');
    out += widen(pattern);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

DWORD dialogFlags(const FileDialogSpec& spec) {
  DWORD flags = OFN_EXPLORER | OFN_HIDEREADONLY;
  if (spec.fileMustExist) flags |= OFN_FILEMUSTEXIST;
  if (spec.pathMustExist) flags |= OFN_PATHMUSTEXIST;
  if (spec.confirmOverwrite) flags |= OFN_OVERWRITEPROMPT;
  if (spec.keepCurrentDirectory) flags |= OFN_NOCHANGEDIR;
  return flags;
}

}  // namespace

// --- registry ---

Result<void> regCreateKey(Hive hive, std::string_view key) {
  RegKey opened;
  if (LSTATUS status = createKey(hive, key, opened); status != ERROR_SUCCESS) return failWith(status);
  return ok();
}

Result<void> regSetString(Hive hive, std::string_view key, std::string_view name, std::string_view value) {
  const std::wstring wide = widen(value);
  return setValue(hive, key, name, REG_SZ, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

Result<void> regSetDword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value) {
  const DWORD data = value;
  return setValue(hive, key, name, REG_DWORD, &data, sizeof data);
}

Result<std::string> regGetString(Hive hive, std::string_view key, std::string_view name) {
  RegKey opened;
  if (LSTATUS status = openKey(hive, key, KEY_QUERY_VALUE, opened); status != ERROR_SUCCESS) return failWith(status);
  const std::wstring wname = widen(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS status =
        ::RegGetValueW(opened.get(), nullptr, wname.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      buffer.resize(size / sizeof(wchar_t) + 1);
      continue;
    }
    if (status != ERROR_SUCCESS) return failWith(status);
    std::size_t length = size / sizeof(wchar_t);
    if (length > 0 && buffer[length - 1] == L'\0') --length;  // RegGetValue counts the terminator
    return narrow(std::wstring_view(buffer.data(), length));
  }
}

Result<std::uint32_t> regGetDword(Hive hive, std::string_view key, std::string_view name) {
  RegKey opened;
  if (LSTATUS status = openKey(hive, key, KEY_QUERY_VALUE, opened); status != ERROR_SUCCESS) return failWith(status);
  DWORD data = 0;
  DWORD size = sizeof data;
  const LSTATUS status =
      ::RegGetValueW(opened.get(), nullptr, widen(name).c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size);
  if (status != ERROR_SUCCESS) return failWith(status);
  return static_cast<std::uint32_t>(data);
}

bool regKeyExists(Hive hive, std::string_view key) {
  RegKey opened;
  return openKey(hive, key, KEY_READ, opened) == ERROR_SUCCESS;
}

Result<void> regDeleteValue(Hive hive, std::string_view key, std::string_view name) {
  RegKey opened;
  if (LSTATUS status = openKey(hive, key, KEY_SET_VALUE, opened); status != ERROR_SUCCESS) return failWith(status);
  if (LSTATUS status = ::RegDeleteValueW(opened.get(), widen(name).c_str()); status != ERROR_SUCCESS) {
    return failWith(status);
  }
  return ok();
}

Result<void> regDeleteTree(Hive hive, std::string_view key) {
  if (key.empty()) return failWith(ERROR_ACCESS_DENIED);  // never the whole hive
  {
    RegKey opened;
    LSTATUS status = openKey(hive, key, KEY_READ | KEY_WRITE | DELETE, opened);
    if (status != ERROR_SUCCESS) return failWith(status);
    status = ::RegDeleteTreeW(opened.get(), nullptr);  // everything below the key
    if (status != ERROR_SUCCESS) return failWith(status);
  }
  const LSTATUS status = ::RegDeleteKeyExW(hiveKey(hive), widen(key).c_str(), kView, 0);  // the key itself
  if (status != ERROR_SUCCESS) return failWith(status);
  return ok();
}

std::vector<std::string> regValueNames(Hive hive, std::string_view key) {
  return enumerateNames(hive, key, KEY_QUERY_VALUE, [](HKEY k, DWORD index, wchar_t* name, DWORD* length) {
    return ::RegEnumValueW(k, index, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

std::vector<std::string> regSubKeyNames(Hive hive, std::string_view key) {
  return enumerateNames(hive, key, KEY_ENUMERATE_SUB_KEYS, [](HKEY k, DWORD index, wchar_t* name, DWORD* length) {
    return ::RegEnumKeyExW(k, index, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

// --- data protection ---

bool dataProtectionAvailable() { return crypt32().protect != nullptr && crypt32().unprotect != nullptr; }

Result<std::string> cryptProtectData(std::string_view plain) {
  if (!dataProtectionAvailable()) return failWith(ERROR_PROC_NOT_FOUND);
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  if (!crypt32().protect(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return failWith(static_cast<LSTATUS>(::GetLastError()));
  }
  return takeBlob(out);
}

Result<std::string> cryptUnprotectData(std::string_view blob) {
  if (!dataProtectionAvailable()) return failWith(ERROR_PROC_NOT_FOUND);
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB out{};
  if (!crypt32().unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return failWith(static_cast<LSTATUS>(::GetLastError()));
  }
  return takeBlob(out);
}

// --- named mutexes ---

CreateMutexResult createMutex(std::string_view name, bool initialOwner) {
  ::SetLastError(ERROR_SUCCESS);
  HANDLE handle = ::CreateMutexW(nullptr, initialOwner ? TRUE : FALSE, widen(name).c_str());
  const DWORD error = ::GetLastError();
  if (handle == nullptr) return {0, error};
  return {reinterpret_cast<Handle>(handle), error == ERROR_ALREADY_EXISTS ? kErrorAlreadyExists : kErrorSuccess};
}

std::uint32_t waitForMutex(Handle mutex, std::uint32_t timeoutMs) {
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(mutex), timeoutMs);
}

bool releaseMutex(Handle mutex) { return ::ReleaseMutex(reinterpret_cast<HANDLE>(mutex)) != FALSE; }

bool closeMutexHandle(Handle mutex) { return ::CloseHandle(reinterpret_cast<HANDLE>(mutex)) != FALSE; }

// --- the process ---

std::uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

Result<fs::path> programPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail("GetModuleFileNameW failed: " + systemMessage(::GetLastError()));
    if (length < buffer.size()) return fs::path(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

std::optional<std::string> getEnv(std::string_view name) {
  const std::wstring wname = widen(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) return narrow(std::wstring_view(buffer.data(), length));
    buffer.resize(length);  // length includes the terminator when the buffer was too small
  }
}

void setEnv(std::string_view name, std::string_view value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

bool isUserAnAdmin() { return ::IsUserAnAdmin() != FALSE; }

bool setErrorMode(unsigned mode) {
  using SetErrorModeFn = UINT(WINAPI*)(UINT);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  auto fn = kernel32 ? procAddress<SetErrorModeFn>(kernel32, "SetErrorMode") : nullptr;
  if (fn == nullptr) return false;
  fn(mode);
  return true;
}

std::intptr_t shellExecute(Hwnd owner, std::string_view verb, std::string_view file, std::string_view parameters,
                           std::string_view directory, int showCommand) {
  const std::wstring wverb = widen(verb);
  const std::wstring wfile = widen(file);
  const std::wstring wparameters = widen(parameters);
  const std::wstring wdirectory = widen(directory);
  HINSTANCE result = ::ShellExecuteW(reinterpret_cast<HWND>(owner), verb.empty() ? nullptr : wverb.c_str(),
                                     wfile.c_str(), parameters.empty() ? nullptr : wparameters.c_str(),
                                     directory.empty() ? nullptr : wdirectory.c_str(), showCommand);
  return reinterpret_cast<std::intptr_t>(result);
}

std::string lastErrorText() { return systemMessage(::GetLastError()); }

void exitProcess(int code) {
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(code));
}

std::string currentStackTrace() {
  void* frames[64];
  const USHORT count = ::RtlCaptureStackBackTrace(1, 64, frames, nullptr);
  return formatFrames(frames, count);
}

void installFatalCrashReporter(int fd) {
  crashReportFd = fd;
  ::SetUnhandledExceptionFilter(onUnhandledException);
  std::signal(SIGABRT, onAbortSignal);
}

// --- user interface ---

int messageBox(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t style) {
  return ::MessageBoxW(reinterpret_cast<HWND>(owner), widen(text).c_str(), widen(caption).c_str(), style);
}

std::string fileDialog(Hwnd owner, const FileDialogSpec& spec) {
  std::wstring file(32768, L'\0');
  const std::wstring initial = widen(spec.initialName);
  initial.copy(file.data(), std::min(initial.size(), file.size() - 1));
  const std::wstring filter = filterString(spec.filters);
  const std::wstring title = widen(spec.title);
  const std::wstring extension = widen(spec.defaultExtension);

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = reinterpret_cast<HWND>(owner);
  dialog.lpstrFilter = spec.filters.empty() ? nullptr : filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
  dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
  dialog.Flags = dialogFlags(spec);

  const BOOL chosen = spec.kind == FileDialogSpec::Kind::Save ? ::GetSaveFileNameW(&dialog) : ::GetOpenFileNameW(&dialog);
  if (!chosen) return {};
  return narrow(std::wstring_view(file.c_str()));
}

// --- folders ---

std::optional<fs::path> shellRoamingAppDataFolder() {
  wchar_t path[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return std::nullopt;
  return fs::path(path);
}

fs::path tempFolder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
  if (length == 0 || length > MAX_PATH) return fs::temp_directory_path();
  return fs::path(std::wstring_view(path, length));
}

fs::path fromWindowsPath(std::string_view windowsPath) { return fs::path(widen(windowsPath)); }


// --- windows and message queues ---
// A window's procedure (a std::function) lives on the heap, its address in GWLP_USERDATA, from
// WM_NCCREATE until WM_NCDESTROY. No C++ exception may unwind through user32: a failure of a
// procedure or timer callback is caught in the trampoline and re-thrown by the dispatchMessage or
// sendMessage call that led to it, or logged when user32 itself called the procedure.

namespace {

thread_local std::exception_ptr pendingProcFailure;
thread_local int procCallDepth = 0;  // dispatchMessage/sendMessage calls in progress on this thread

void keepProcFailure(UINT message) {
  if (procCallDepth > 0) {
    if (!pendingProcFailure) pendingProcFailure = std::current_exception();
    return;
  }
  try {
    throw;
  } catch (const std::exception& e) {
    logf("window procedure failed on message 0x%x: %s", message, e.what());
  } catch (...) {
    logf("window procedure failed on message 0x%x: unknown exception", message);
  }
}

// Runs call() with procedure failures collected, then re-throws the first one.
template <class Call>
auto withProcFailures(Call call) {
  ++procCallDepth;
  std::exception_ptr outer = std::exchange(pendingProcFailure, nullptr);
  auto result = call();
  std::exception_ptr failure = std::exchange(pendingProcFailure, outer);
  --procCallDepth;
  if (failure) std::rethrow_exception(failure);
  return result;
}

struct TimerKey {
  HWND hwnd;
  UINT_PTR id;
  bool operator<(const TimerKey& other) const {
    return hwnd != other.hwnd ? hwnd < other.hwnd : id < other.id;
  }
};

std::mutex timerProcsMu;
std::map<TimerKey, TimerProc>& timerProcs() {
  static auto* procs = new std::map<TimerKey, TimerProc>;
  return *procs;
}

void forgetTimersOf(HWND hwnd) {
  std::lock_guard lock(timerProcsMu);
  std::erase_if(timerProcs(), [&](const auto& entry) { return entry.first.hwnd == hwnd; });
}

LRESULT CALLBACK windowTrampoline(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    // Creation stays with Windows: the portable procedures never see WM_NCCREATE.
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto* proc = reinterpret_cast<WindowProc*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  LRESULT result = 0;
  if (proc == nullptr || !*proc) {
    result = ::DefWindowProcW(hwnd, message, wParam, lParam);
  } else {
    try {
      result = (*proc)(reinterpret_cast<Hwnd>(hwnd), message, wParam, lParam);
    } catch (...) {
      keepProcFailure(message);
    }
  }
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    delete proc;
    forgetTimersOf(hwnd);
  }
  return result;
}

void CALLBACK timerTrampoline(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  TimerProc proc;
  {
    std::lock_guard lock(timerProcsMu);
    auto it = timerProcs().find(TimerKey{hwnd, id});
    if (it != timerProcs().end()) proc = it->second;
  }
  if (!proc) return;
  try {
    proc(reinterpret_cast<Hwnd>(hwnd), id);
  } catch (...) {
    keepProcFailure(WM_TIMER);
  }
}

// One window class per class name, all served by the trampoline.
bool ensureWindowClass(const std::wstring& className) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowTrampoline;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = className.c_str();
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND nativeWindow(Hwnd hwnd) { return reinterpret_cast<HWND>(hwnd); }

Msg fromNative(const MSG& m) {
  return Msg{reinterpret_cast<Hwnd>(m.hwnd), m.message, static_cast<WParam>(m.wParam),
             static_cast<LParam>(m.lParam)};
}

MSG toNative(const Msg& msg) {
  MSG m{};
  m.hwnd = nativeWindow(msg.hwnd);
  m.message = msg.message;
  m.wParam = static_cast<WPARAM>(msg.wParam);
  m.lParam = static_cast<LPARAM>(msg.lParam);
  return m;
}

const wchar_t* nullIfEmpty(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

LResult defWindowProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  return ::DefWindowProcW(nativeWindow(hwnd), message, wParam, lParam);
}

Hwnd createWindow(std::string_view className, std::string_view title, WindowProc proc, int x, int y, int width,
                  int height) {
  const std::wstring wclass = widen(className);
  if (wclass.empty() || !ensureWindowClass(wclass)) return 0;
  auto* heapProc = new WindowProc(std::move(proc));
  HWND hwnd = ::CreateWindowExW(0, wclass.c_str(), widen(title).c_str(), WS_OVERLAPPEDWINDOW, x, y, width, height,
                                nullptr, nullptr, ::GetModuleHandleW(nullptr), heapProc);
  if (hwnd == nullptr) {
    delete heapProc;  // WM_NCDESTROY never came
    return 0;
  }
  return reinterpret_cast<Hwnd>(hwnd);
}

bool destroyWindow(Hwnd hwnd) {
  return withProcFailures([&] { return ::DestroyWindow(nativeWindow(hwnd)) != FALSE; });
}

bool isWindow(Hwnd hwnd) { return hwnd != 0 && ::IsWindow(nativeWindow(hwnd)) != FALSE; }

Hwnd findWindow(std::string_view className, std::string_view title) {
  const std::wstring wclass = widen(className);
  const std::wstring wtitle = widen(title);
  return reinterpret_cast<Hwnd>(::FindWindowW(nullIfEmpty(wclass), nullIfEmpty(wtitle)));
}

ThreadId windowThreadId(Hwnd hwnd) { return ::GetWindowThreadProcessId(nativeWindow(hwnd), nullptr); }

ThreadId currentThreadId() { return ::GetCurrentThreadId(); }

int getMessage(Msg& msg) {
  MSG m{};
  const BOOL ret = ::GetMessageW(&m, nullptr, 0, 0);
  msg = fromNative(m);
  return ret;
}

std::optional<int> getMessageTimeout(Msg& msg, std::uint32_t timeoutMs) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  for (;;) {
    MSG m{};
    if (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      msg = fromNative(m);
      return m.message == WM_QUIT ? 0 : 1;
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return std::nullopt;
    const DWORD waited = ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                                       MWMO_INPUTAVAILABLE);
    if (waited == WAIT_FAILED) return -1;
  }
}

bool peekMessage(Msg& msg, bool remove) {
  MSG m{};
  if (!::PeekMessageW(&m, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE)) return false;
  msg = fromNative(m);
  return true;
}

bool postMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  return ::PostMessageW(nativeWindow(hwnd), message, wParam, lParam) != FALSE;
}

bool postThreadMessage(ThreadId thread, std::uint32_t message, WParam wParam, LParam lParam) {
  return ::PostThreadMessageW(thread, message, wParam, lParam) != FALSE;
}

void postQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

LResult sendMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  return withProcFailures([&] { return ::SendMessageW(nativeWindow(hwnd), message, wParam, lParam); });
}

std::optional<LResult> sendMessageTimeout(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam,
                                          std::uint32_t timeoutMs) {
  DWORD_PTR result = 0;
  const LRESULT sent = withProcFailures([&] {
    return ::SendMessageTimeoutW(nativeWindow(hwnd), message, wParam, lParam, SMTO_NORMAL, timeoutMs, &result);
  });
  if (sent == 0) return std::nullopt;
  return static_cast<LResult>(result);
}

bool translateMessage(const Msg& msg) {
  const MSG m = toNative(msg);
  return ::TranslateMessage(&m) != FALSE;
}

LResult dispatchMessage(const Msg& msg) {
  const MSG m = toNative(msg);
  return withProcFailures([&] { return ::DispatchMessageW(&m); });
}

std::uintptr_t setTimer(Hwnd hwnd, std::uintptr_t id, std::uint32_t elapseMs, TimerProc proc) {
  std::lock_guard lock(timerProcsMu);
  const UINT_PTR made = ::SetTimer(nativeWindow(hwnd), id, elapseMs, proc ? timerTrampoline : nullptr);
  if (made == 0) return 0;
  // A window timer keeps its id; a thread timer gets a new one from SetTimer.
  const TimerKey key{nativeWindow(hwnd), hwnd != 0 ? id : made};
  if (proc) {
    timerProcs()[key] = std::move(proc);
  } else {
    timerProcs().erase(key);
  }
  return made;
}

bool killTimer(Hwnd hwnd, std::uintptr_t id) {
  std::lock_guard lock(timerProcsMu);
  timerProcs().erase(TimerKey{nativeWindow(hwnd), id});
  return ::KillTimer(nativeWindow(hwnd), id) != FALSE;
}

bool showWindow(Hwnd hwnd, int command) {
  return withProcFailures([&] { return ::ShowWindow(nativeWindow(hwnd), command) != FALSE; });
}

bool isWindowVisible(Hwnd hwnd) { return ::IsWindowVisible(nativeWindow(hwnd)) != FALSE; }

bool isIconic(Hwnd hwnd) { return ::IsIconic(nativeWindow(hwnd)) != FALSE; }

bool getClientRect(Hwnd hwnd, Rect& rect) {
  RECT r{};
  if (!::GetClientRect(nativeWindow(hwnd), &r)) return false;
  rect = Rect{r.left, r.top, r.right, r.bottom};
  return true;
}

bool moveWindow(Hwnd hwnd, int x, int y, int width, int height) {
  return withProcFailures([&] { return ::MoveWindow(nativeWindow(hwnd), x, y, width, height, TRUE) != FALSE; });
}

bool setForegroundWindow(Hwnd hwnd) { return ::SetForegroundWindow(nativeWindow(hwnd)) != FALSE; }

Hwnd foregroundWindow() { return reinterpret_cast<Hwnd>(::GetForegroundWindow()); }

bool setWindowTopmost(Hwnd hwnd, bool topmost) {
  return setWindowPos(hwnd, topmost ? kHwndTopmost : kHwndNotopmost, 0, 0, 0, 0,
                      kSwpNomove | kSwpNosize | kSwpNoactivate);
}

bool setWindowPos(Hwnd hwnd, Hwnd insertAfter, int x, int y, int width, int height, std::uint32_t flags) {
  return withProcFailures([&] {
    return ::SetWindowPos(nativeWindow(hwnd), nativeWindow(insertAfter), x, y, width, height, flags) != FALSE;
  });
}

bool bringWindowToTop(Hwnd hwnd) {
  return withProcFailures([&] { return ::BringWindowToTop(nativeWindow(hwnd)) != FALSE; });
}

bool allowSetForegroundWindow(std::uint32_t processId) { return ::AllowSetForegroundWindow(processId) != FALSE; }

bool redrawWindow(Hwnd hwnd, std::uint32_t flags) {
  return withProcFailures([&] { return ::RedrawWindow(nativeWindow(hwnd), nullptr, nullptr, flags) != FALSE; });
}

int getSystemMetrics(int index) { return ::GetSystemMetrics(index); }

// --- process list ---

namespace {

// Closes a kernel handle at the end of a scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

}  // namespace

Result<std::vector<ProcessEntry>> processSnapshot() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return fail("CreateToolhelp32Snapshot failed: " + systemMessage(::GetLastError()));
  }
  HandleCloser closer{snapshot};
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    processes.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID, narrow(entry.szExeFile)});
  }
  return processes;
}

Result<void> terminateProcessById(std::uint32_t pid, std::uint32_t exitCode, std::uint32_t waitMs) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    return fail("cannot open process " + std::to_string(pid) + ": " + systemMessage(::GetLastError()));
  }
  HandleCloser closer{process};
  if (!::TerminateProcess(process, exitCode)) {
    return fail("cannot terminate process " + std::to_string(pid) + ": " + systemMessage(::GetLastError()));
  }
  ::WaitForSingleObject(process, waitMs);
  return ok();
}

// --- web view ---
// The WebView2 host (the browser control in a top-level window, its bindings and dispatch queue)
// comes with the Windows build of the view; until then no view can be created here, which the
// boot treats like a missing WebView2 runtime.
std::shared_ptr<WebView> createWebView(const WebViewOptions&) { return nullptr; }

// --- child processes and the client's job ---
// Every child is created suspended, put into one job object that kills its members when the
// client's last handle to it closes (the client ending in any way), and only then let run.

namespace {

// The process-wide job, created on first use and kept open for the client's lifetime;
// nullptr when it could not be set up (creation is tried once).
HANDLE clientJob() {
  static const HANDLE job = [] {
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(created);
      return HANDLE{nullptr};
    }
    return created;
  }();
  return job;
}

struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : handle(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

std::unexpected<Error> failLastError(const std::string& what) { return fail(what + ": " + systemMessage(::GetLastError())); }

// The client's environment as "NAME=value" entries, the hidden per-drive entries included.
std::vector<std::string> clientEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) entries.push_back(narrow(entry));
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// A CREATE_UNICODE_ENVIRONMENT block: entries separated by NUL, ended by an extra NUL.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += widen(entry);
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Inheritable handles for the child's standard input (NUL) and output (the file or NUL).
Result<void> openChildStdio(std::FILE* output, OwnedHandle& input, OwnedHandle& out) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  input.handle = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr);
  if (input.handle == INVALID_HANDLE_VALUE) return failLastError("cannot open NUL");
  if (output == nullptr) {
    out.handle = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr);
    if (out.handle == INVALID_HANDLE_VALUE) return failLastError("cannot open NUL");
    return ok();
  }
  std::fflush(output);  // what the client wrote comes before the child's output
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(output)));
  if (file == INVALID_HANDLE_VALUE) return fail("cannot pass the output file to the child: it has no system handle");
  if (!::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &out.handle, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return failLastError("cannot pass the output file to the child");
  }
  return ok();
}

// Limits what the child inherits to exactly the given handles.
class InheritList {
 public:
  Result<void> init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return failLastError("cannot prepare the child's handle list");
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      return failLastError("cannot prepare the child's handle list");
    }
    return ok();
  }
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool hasEnded(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  Impl(HANDLE h, DWORD id) : process(h), pid(id) {}
  ~Impl() { ::CloseHandle(process); }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::~ChildProcess() = default;

std::uint32_t ChildProcess::pid() const { return impl_->pid; }

bool ChildProcess::waitForExit(std::chrono::milliseconds limit) {
  const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1));
  return ::WaitForSingleObject(impl_->process, ms) == WAIT_OBJECT_0;
}

std::optional<int> ChildProcess::exitCode() {
  if (!hasEnded(impl_->process)) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process, &code)) return std::nullopt;
  return static_cast<int>(code);
}

Result<void> ChildProcess::kill() {
  if (::TerminateProcess(impl_->process, 1) || hasEnded(impl_->process)) return ok();
  return failLastError("cannot end process " + std::to_string(impl_->pid));
}

Result<void> ChildProcess::sendCtrlBreak() {
  if (hasEnded(impl_->process)) return fail("process " + std::to_string(impl_->pid) + " has already ended");
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid)) {
    return failLastError("cannot send CTRL_BREAK to process group " + std::to_string(impl_->pid));
  }
  return ok();
}

Result<std::unique_ptr<ChildProcess>> startChildProcess(const ChildProcessSpec& spec) {
  if (spec.program.empty()) return fail("cannot start a child process: no program given");
  const std::string programText = narrow(spec.program.wstring());
  OwnedHandle input;
  OwnedHandle output;
  if (auto opened = openChildStdio(spec.output, input, output); !opened) return std::unexpected(opened.error());
  HANDLE inherited[2] = {input.handle, output.handle};
  InheritList inheritList;
  if (auto listed = inheritList.init(inherited, 2); !listed) return std::unexpected(listed.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.handle;
  startup.StartupInfo.hStdOutput = output.handle;
  startup.StartupInfo.hStdError = output.handle;
  startup.lpAttributeList = inheritList.get();

  // The program name is quoted on its own: the child's runtime reads it without escapes.
  std::wstring commandLine = L"\"" + spec.program.wstring() + L"\"";
  if (!spec.args.empty()) commandLine += L" " + widen(joinWindowsCommandLine(spec.args));
  std::wstring environment = environmentBlock(mergeEnvironment(clientEnvironment(), spec.extraEnv, EnvNames::IgnoreCase));
  const std::wstring workingDir = spec.workingDir.wstring();
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(spec.program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), workingDir.empty() ? nullptr : workingDir.c_str(), &startup.StartupInfo,
                        &created)) {
    return failLastError("cannot start " + programText);
  }
  OwnedHandle thread(created.hThread);
  // A failed assignment is reported when the caller confirms the membership (assignToClientJob).
  if (HANDLE job = clientJob()) ::AssignProcessToJobObject(job, created.hProcess);
  if (::ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
    auto error = failLastError("cannot start " + programText);
    ::TerminateProcess(created.hProcess, 1);
    ::CloseHandle(created.hProcess);
    return error;
  }
  return std::make_unique<ChildProcess>(std::make_unique<ChildProcess::Impl>(created.hProcess, created.dwProcessId));
}

Result<void> assignToClientJob(std::uint32_t pid) {
  HANDLE job = clientJob();
  if (job == nullptr || pid == 0) return fail("global job object unavailable");
  OwnedHandle process(::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.handle == nullptr) return failLastError("cannot open process " + std::to_string(pid));
  BOOL inJob = FALSE;
  if (::IsProcessInJob(process.handle, job, &inJob) && inJob) return ok();
  if (!::AssignProcessToJobObject(job, process.handle)) {
    return failLastError("cannot assign process " + std::to_string(pid) + " to the job object");
  }
  return ok();
}

}  // namespace tavrix::platform

// ---------------------------------------------------------------------------------------------
// Interrupt and termination notifications: console control events handed to a waiting task.

namespace tavrix::platform {

namespace {

std::mutex terminationMu;
std::condition_variable terminationCv;
DWORD terminationEvent = static_cast<DWORD>(-1);

BOOL WINAPI onConsoleControl(DWORD event) {
  {
    std::lock_guard lock(terminationMu);
    if (terminationEvent == static_cast<DWORD>(-1)) terminationEvent = event;
  }
  terminationCv.notify_all();
  // The waiting task ends the process; keep Windows from ending it first.
  return TRUE;
}

}  // namespace

void installTerminationNotifications() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(onConsoleControl, TRUE); });
}

std::string waitForTerminationNotification() {
  std::unique_lock lock(terminationMu);
  terminationCv.wait(lock, [] { return terminationEvent != static_cast<DWORD>(-1); });
  switch (terminationEvent) {
    case CTRL_C_EVENT:
      return "interrupt";
    case CTRL_BREAK_EVENT:
      return "break";
    case CTRL_CLOSE_EVENT:
      return "close";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case CTRL_SHUTDOWN_EVENT:
      return "shut-down";
    default:
      return "unknown";
  }
}

// --- network information (iphlpapi and WinINet are looked up at run time) ---

namespace {

// A function of a system library, or nullptr when the library or the function is missing.
template <class Fn>
Fn systemFunction(const wchar_t* library, const char* name) {
  HMODULE module = ::GetModuleHandleW(library);
  if (module == nullptr) module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

using GetBestRouteFn = DWORD(WINAPI*)(DWORD, DWORD, PMIB_IPFORWARDROW);
using GetAdaptersInfoFn = ULONG(WINAPI*)(PIP_ADAPTER_INFO, PULONG);
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
using InternetGetConnectedStateFn = BOOL(WINAPI*)(LPDWORD, DWORD);
using InternetSetOptionWFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);

// A fixed 16-character IP_ADDR_STRING field without its trailing NULs.
std::string addrField(const char (&field)[16]) { return std::string(field, ::strnlen(field, sizeof field)); }

std::string socketAddressText(const SOCKADDR* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

bool winsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

std::uint32_t getBestRoute(std::uint32_t destAddrNetworkOrder, std::uint32_t sourceAddrNetworkOrder,
                           IpForwardRow& row) {
  static const auto fn = systemFunction<GetBestRouteFn>(L"iphlpapi.dll", "GetBestRoute");
  if (fn == nullptr) return kErrorProcNotFound;
  MIB_IPFORWARDROW native{};
  const DWORD status = fn(destAddrNetworkOrder, sourceAddrNetworkOrder, &native);
  if (status != NO_ERROR) return status;
  row = IpForwardRow{native.dwForwardDest,    native.dwForwardMask,    native.dwForwardPolicy,
                     native.dwForwardNextHop, native.dwForwardIfIndex, static_cast<std::uint32_t>(native.dwForwardType),
                     static_cast<std::uint32_t>(native.dwForwardProto), native.dwForwardAge,
                     native.dwForwardNextHopAS, native.dwForwardMetric1, native.dwForwardMetric2,
                     native.dwForwardMetric3, native.dwForwardMetric4, native.dwForwardMetric5};
  return NO_ERROR;
}

AdaptersInfoAnswer getAdaptersInfo() {
  static const auto fn = systemFunction<GetAdaptersInfoFn>(L"iphlpapi.dll", "GetAdaptersInfo");
  if (fn == nullptr) return {kErrorProcNotFound, {}};
  ULONG size = 0;
  fn(nullptr, &size);
  if (size == 0) return {ERROR_NO_DATA, {}};
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  const ULONG status = fn(first, &size);
  if (status != ERROR_SUCCESS) return {status, {}};
  AdaptersInfoAnswer answer;
  for (const IP_ADAPTER_INFO* a = first; a != nullptr; a = a->Next) {
    AdapterInfo info;
    info.Index = a->Index;
    info.AdapterName = std::string(a->AdapterName, ::strnlen(a->AdapterName, sizeof a->AdapterName));
    info.Description = std::string(a->Description, ::strnlen(a->Description, sizeof a->Description));
    for (const IP_ADDR_STRING* ip = &a->IpAddressList; ip != nullptr; ip = ip->Next) {
      info.IpAddresses.push_back(addrField(ip->IpAddress.String));
      info.IpMasks.push_back(addrField(ip->IpMask.String));
    }
    for (const IP_ADDR_STRING* gw = &a->GatewayList; gw != nullptr; gw = gw->Next) {
      info.Gateways.push_back(addrField(gw->IpAddress.String));
    }
    answer.adapters.push_back(std::move(info));
  }
  return answer;
}

Result<std::vector<NetInterface>> listInterfaces() {
  static const auto fn = systemFunction<GetAdaptersAddressesFn>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (fn == nullptr) return fail(systemMessage(ERROR_PROC_NOT_FOUND));
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint64_t> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    status = fn(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (status != ERROR_SUCCESS) return fail("GetAdaptersAddresses: " + systemMessage(status));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    NetInterface iface;
    iface.Index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    iface.Name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
    iface.Up = a->OperStatus == IfOperStatusUp;
    iface.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const std::string text = socketAddressText(u->Address.lpSockaddr);
      if (!text.empty()) iface.Addresses.push_back(text + "/" + std::to_string(u->OnLinkPrefixLength));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

std::optional<ConnectedState> internetGetConnectedState() {
  static const auto fn = systemFunction<InternetGetConnectedStateFn>(L"wininet.dll", "InternetGetConnectedState");
  if (fn == nullptr) return std::nullopt;
  DWORD flags = 0;
  const BOOL connected = fn(&flags, 0);
  return ConnectedState{connected != FALSE, flags};
}

bool internetSetOptionNull(std::uint32_t option) {
  static const auto fn = systemFunction<InternetSetOptionWFn>(L"wininet.dll", "InternetSetOptionW");
  if (fn == nullptr) return false;
  return fn(nullptr, option, nullptr, 0) != FALSE;
}

Result<std::string> udpOutboundLocalAddress(std::string_view ipPort, std::chrono::milliseconds /*limit*/) {
  // Connecting a UDP socket only chooses the route; nothing is sent, so it never waits.
  if (!winsockStarted()) return fail("Winsock could not be started");
  const auto colon = ipPort.rfind(':');
  if (colon == std::string_view::npos) return fail("no port in " + std::string(ipPort));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  const std::string host(ipPort.substr(0, colon));
  const int port = std::atoi(std::string(ipPort.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) {
    return fail("not an IPv4 address and port: " + std::string(ipPort));
  }
  target.sin_port = ::htons(static_cast<u_short>(port));
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fail("socket: " + systemMessage(static_cast<DWORD>(::WSAGetLastError())));
  std::string local;
  std::string error;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    error = "dial udp4 " + std::string(ipPort) + ": " + systemMessage(static_cast<DWORD>(::WSAGetLastError()));
  } else {
    sockaddr_in mine{};
    int length = sizeof mine;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &length) != 0) {
      error = "getsockname: " + systemMessage(static_cast<DWORD>(::WSAGetLastError()));
    } else {
      local = socketAddressText(reinterpret_cast<const SOCKADDR*>(&mine));
    }
  }
  ::closesocket(s);
  if (!error.empty()) return fail(error);
  return local;
}

// --- the desktop user ---

Result<std::string> interactiveUserSid() {
  const HWND shell = ::GetShellWindow();
  if (shell == nullptr) return fail("there is no shell window on this desktop");
  DWORD pid = 0;
  ::GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) return fail("the shell window has no owning process");
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return fail("OpenProcess(shell): " + systemMessage(::GetLastError()));
  HANDLE token = nullptr;
  std::string sid;
  std::string error;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    error = "OpenProcessToken(shell): " + systemMessage(::GetLastError());
  } else {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
    wchar_t* text = nullptr;
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      error = "GetTokenInformation(TokenUser): " + systemMessage(::GetLastError());
    } else if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      error = "ConvertSidToStringSid: " + systemMessage(::GetLastError());
    } else {
      sid = narrow(text);
      ::LocalFree(text);
    }
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  if (!error.empty()) return fail(error);
  return sid;
}

// --- hidden console tools ---

HiddenCmdResult runHiddenCmd(std::chrono::milliseconds limit, std::string_view program,
                             const std::vector<std::string>& args) {
  const std::string name(program);
  // The program by name on the search path, as the console would find it.
  std::wstring path(MAX_PATH, L'\0');
  const DWORD found = ::SearchPathW(nullptr, widen(program).c_str(), L".exe", static_cast<DWORD>(path.size()),
                                    path.data(), nullptr);
  if (found == 0 || found >= path.size()) {
    return {{}, Error("cannot start " + name + ": " + systemMessage(::GetLastError()))};
  }
  path.resize(found);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    return {{}, Error("cannot start " + name + ": " + systemMessage(::GetLastError()))};
  }
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writeEnd;  // one pipe for both: the output keeps the order it was written in
  startup.hStdError = writeEnd;
  std::wstring commandLine = L"\"" + path + L"\"";
  if (!args.empty()) commandLine += L" " + widen(joinWindowsCommandLine(args));
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &info);
  const DWORD startError = ::GetLastError();
  ::CloseHandle(writeEnd);
  if (!started) {
    ::CloseHandle(readEnd);
    return {{}, Error("cannot start " + name + ": " + systemMessage(startError))};
  }
  ::CloseHandle(info.hThread);

  // Read while waiting, so that a talkative tool never blocks on a full pipe. Only what is there
  // is read: a grandchild that inherited the pipe cannot hold this call past the limit.
  std::string output;
  auto drain = [&] {
    DWORD available = 0;
    while (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      char chunk[4096];
      DWORD got = 0;
      if (!::ReadFile(readEnd, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || got == 0) break;
      output.append(chunk, got);
    }
  };
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(0, limit.count()));
  HiddenCmdResult result;
  for (;;) {
    drain();
    const ULONGLONG now = ::GetTickCount64();
    const DWORD slice = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 10));
    if (::WaitForSingleObject(info.hProcess, slice) == WAIT_OBJECT_0) break;
    if (::GetTickCount64() >= deadline) {
      ::TerminateProcess(info.hProcess, 1);
      ::WaitForSingleObject(info.hProcess, 1000);
      result.error = Error(name + " did not finish within " + std::to_string(limit.count()) + " ms and was ended");
      break;
    }
  }
  drain();
  ::CloseHandle(readEnd);
  DWORD exitCode = 0;
  if (!result.error && ::GetExitCodeProcess(info.hProcess, &exitCode) && exitCode != 0) {
    result.error = Error(name + " exited with status " + std::to_string(exitCode));
  }
  ::CloseHandle(info.hProcess);
  result.output = std::move(output);
  return result;
}

}  // namespace tavrix::platform
