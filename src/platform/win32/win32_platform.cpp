// The platform layer on real Windows. The only file of the program that includes <windows.h>.
// Strings cross this boundary as UTF-8 and go to the W functions as UTF-16.
// Command-line splitting lives in platform/cmdline.cpp, shared with the simulated host.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// after windows.h:
#include <commdlg.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dpapi.h"
#include "platform/folders.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/ui.h"

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "user32.lib")
#pragma comment(lib, "comdlg32.lib")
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

}  // namespace tavrix::platform
