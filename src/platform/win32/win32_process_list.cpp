// The process list on Windows: the tool-help snapshot, and ending a process by its id.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <tlhelp32.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process_list.h"

namespace tavrix::platform {

using win32::narrow;
using win32::systemMessage;

namespace {

// Closes a kernel handle at the end of a scope.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    // Covers both failure values: OpenProcess returns null, CreateToolhelp32Snapshot returns
    // INVALID_HANDLE_VALUE. Do not copy a closer, as each copy would close the handle.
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
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  // The list describes one moment: an entry's process, or its parent, may have ended by the time
  // the caller looks.
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    processes.push_back(ProcessEntry{entry.th32ProcessID, entry.th32ParentProcessID, narrow(entry.szExeFile)});
  }
  return processes;
}

Result<void> terminateProcessById(std::uint32_t pid, std::uint32_t exitCode, std::uint32_t waitMs) {
  // SYNCHRONIZE is needed for the wait below, PROCESS_TERMINATE for the ending itself.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    return fail("cannot open process " + std::to_string(pid) + ": " + systemMessage(::GetLastError()));
  }
  HandleCloser closer{process};
  // TerminateProcess returns before the process is gone, hence the wait. Its result is not
  // examined, so success means the end was requested, even if waitMs ran out.
  if (!::TerminateProcess(process, exitCode)) {
    return fail("cannot terminate process " + std::to_string(pid) + ": " + systemMessage(::GetLastError()));
  }
  ::WaitForSingleObject(process, waitMs);
  return ok();
}

bool waitForProcessExit(std::uint32_t pid, std::uint32_t waitMs) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A process id that cannot be opened counts as exited. With waitMs 0 the function just polls.
  if (process == nullptr) return true;
  HandleCloser closer{process};
  return ::WaitForSingleObject(process, waitMs) == WAIT_OBJECT_0;
}

// Owns the handle. While it is open, Windows does not give the id to another process, so imagePath
// and terminate act on the process first opened.
struct OpenedProcess::Impl {
  HANDLE process = nullptr;
  std::uint32_t pid = 0;
  ~Impl() {
    if (process != nullptr) ::CloseHandle(process);
  }
};

OpenedProcess::OpenedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
OpenedProcess::~OpenedProcess() = default;

Result<std::unique_ptr<OpenedProcess>> openProcessForTermination(std::uint32_t pid) {
  // The query right serves imagePath; the other two serve terminate and its wait.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    return fail("cannot open process " + std::to_string(pid) + ": " + systemMessage(::GetLastError()));
  }
  auto impl = std::make_unique<OpenedProcess::Impl>();
  impl->process = process;
  impl->pid = pid;
  return std::make_unique<OpenedProcess>(std::move(impl));
}

Result<std::filesystem::path> OpenedProcess::imagePath() const {
  wchar_t buffer[MAX_PATH];
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator. A
  // path that does not fit is reported as an error, not cut.
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(impl_->process, 0, buffer, &size)) {
    return fail("cannot read the image of process " + std::to_string(impl_->pid) + ": " +
                systemMessage(::GetLastError()));
  }
  return std::filesystem::path(std::wstring(buffer, size));
}

// Works through the held handle instead of looking the id up again, as terminateProcessById does.
// A wait that times out still returns success.
Result<void> OpenedProcess::terminate(std::uint32_t exitCode, std::uint32_t waitMs) {
  if (!::TerminateProcess(impl_->process, exitCode)) {
    return fail("cannot terminate process " + std::to_string(impl_->pid) + ": " + systemMessage(::GetLastError()));
  }
  ::WaitForSingleObject(impl_->process, waitMs);
  return ok();
}

}  // namespace tavrix::platform
