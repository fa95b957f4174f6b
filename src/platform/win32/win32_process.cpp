// The running process on Windows: environment, elevation, ShellExecute, crash reports, console control events.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

#include "platform/child_process.h"
#include "platform/process.h"

#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#endif

namespace tavrix::platform {

namespace fs = std::filesystem;

using win32::narrow;
using win32::procAddress;
using win32::systemMessage;
using win32::widen;

namespace {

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
    const std::string name = narrow(fs::path(path).filename().wstring());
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

}  // namespace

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

std::vector<std::string> processArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};  // out of memory: the C runtime's copy is all there is
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(std::wstring_view(wide[i])));
  ::LocalFree(wide);
  return arguments;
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

Result<void> keepCurrentFolderOutOfSearches() {
  if (!::SetDllDirectoryW(L"")) {
    return fail("SetDllDirectoryW cannot take the current folder out of the DLL search: " +
                systemMessage(::GetLastError()));
  }
  if (!::SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT)) {
    return fail("SetSearchPathMode cannot move the current folder behind the system folders: " +
                systemMessage(::GetLastError()));
  }
  return ok();
}

Result<void> setSoftMemoryLimit(std::uint64_t bytes) {
  SIZE_T minimum = 0;
  SIZE_T maximum = 0;
  DWORD flags = 0;
  HANDLE self = ::GetCurrentProcess();
  if (!::GetProcessWorkingSetSizeEx(self, &minimum, &maximum, &flags)) {
    return fail("GetProcessWorkingSetSizeEx cannot read the working set limits: " + systemMessage(::GetLastError()));
  }
  // The minimum stays as it is; both limits are soft, so the working set may pass the maximum
  // whenever memory is plentiful.
  if (!::SetProcessWorkingSetSizeEx(self, minimum, static_cast<SIZE_T>(bytes),
                                    QUOTA_LIMITS_HARDWS_MIN_DISABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE)) {
    return fail(strf("SetProcessWorkingSetSizeEx refuses a soft limit of %llu bytes: ",
                     static_cast<unsigned long long>(bytes)) + systemMessage(::GetLastError()));
  }
  return ok();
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

namespace {

bool isFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program file startDetachedHidden starts: a full path as given; a bare name from the system
// folder, else the Windows folder (explorer.exe lives there).
Result<std::wstring> detachedProgramFile(std::string_view program) {
  const std::wstring given = widen(program);
  if (fs::path(given).is_absolute()) return given;
  for (const win32::SystemFolder folder : {win32::SystemFolder::System, win32::SystemFolder::Windows}) {
    Result<std::wstring> path = win32::systemProgramPath(program, folder);
    if (!path || isFile(*path)) return path;
  }
  return fail("cannot start " + std::string(program) + ": it is in neither the system folder nor the Windows folder");
}

// Starts `file` with its whole command line and lets it run on its own: not waited for, none of
// the client's handles (the process and thread handles are only closed).
struct DetachedStart {
  DWORD flags = 0;
  bool hideWindow = false;
  std::wstring directory;  // empty: the client's current folder
};
Result<void> startDetached(const std::wstring& file, std::wstring commandLine, const DetachedStart& how,
                           std::string_view name) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (how.hideWindow) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE, how.flags, nullptr,
                        how.directory.empty() ? nullptr : how.directory.c_str(), &startup, &info)) {
    return fail("cannot start " + std::string(name) + ": " + systemMessage(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return ok();
}

// The explicit application name is the file started; the command line only carries the arguments
// (its first word is the program as the program itself expects to see it).
std::wstring programCommandLine(const std::wstring& file, const std::vector<std::string>& args) {
  std::wstring commandLine = L"\"" + file + L"\"";
  if (!args.empty()) commandLine += L" " + widen(joinWindowsCommandLine(args));
  return commandLine;
}

}  // namespace

Result<void> startDetachedHidden(std::string_view program, const std::vector<std::string>& args) {
  const Result<std::wstring> file = detachedProgramFile(program);
  if (!file) return std::unexpected(file.error());
  return startDetached(*file, programCommandLine(*file, args), {.flags = CREATE_NO_WINDOW, .hideWindow = true},
                       program);
}

Result<void> startInNewConsole(std::string_view program, std::string_view commandLine) {
  const Result<std::wstring> file = win32::systemProgramPath(program, win32::SystemFolder::System);
  if (!file) return std::unexpected(file.error());
  return startDetached(*file, widen(commandLine), {.flags = CREATE_NEW_CONSOLE}, program);
}

Result<void> startProgramHidden(const fs::path& program, const std::vector<std::string>& args, const fs::path& directory) {
  const std::wstring file = program.wstring();
  return startDetached(file, programCommandLine(file, args),
                       {.flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, .hideWindow = true,
                        .directory = directory.wstring()},
                       narrow(file));
}

Result<std::string> computerHostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return fail("cannot read the computer name: " + systemMessage(::GetLastError()));
  }
  name.resize(size);
  return narrow(name);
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

// Command-line splitting (splitWindowsCommandLine, quoteWindowsArgument) lives in
// platform/cmdline.cpp, shared with the simulated host.

// Interrupt and termination notifications: console control events handed to a waiting task.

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

}  // namespace tavrix::platform
