// Child processes on Windows: CreateProcessW, hidden and suspended, into the client's job object,
// on the client's own (hidden) console so that a CTRL_BREAK reaches them.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace tavrix::platform {

using win32::InheritList;
using win32::narrow;
using win32::systemMessage;
using win32::widen;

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

bool hasEnded(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// GenerateConsoleCtrlEvent reaches only processes that share the caller's console. A child started
// with CREATE_NO_WINDOW gets a console of its own, and a GUI client has none at all, so a break
// sent that way never arrives. Instead the client holds one console for itself and its children:
// a console program keeps the one it has; a GUI program allocates one once, on its first child,
// and hides its window at once. Children then start without CREATE_NO_WINDOW and inherit it, each
// in a process group of its own (a break reaches only that group).
// False when the process has no console and cannot get one: children then get their own windowless
// consoles as before (they run, but a graceful stop ends in the kill).
bool shareClientConsole() {
  static const bool shared = [] {
    if (::AllocConsole()) {
      if (HWND window = ::GetConsoleWindow()) ::ShowWindow(window, SW_HIDE);
      return true;
    }
    return ::GetLastError() == ERROR_ACCESS_DENIED;  // the process already has a console
  }();
  return shared;
}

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
  const DWORD console = shareClientConsole() ? 0 : CREATE_NO_WINDOW;
  const DWORD flags = console | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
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
