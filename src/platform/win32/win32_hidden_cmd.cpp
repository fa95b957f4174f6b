// Hidden console tools on Windows: a system-folder program run with CREATE_NO_WINDOW, its output piped back.
#include "platform/win32/win32_internal.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/hidden_cmd.h"

namespace tavrix::platform {

using win32::InheritList;
using win32::SystemFolder;
using win32::systemFolderPath;
using win32::systemMessage;
using win32::systemProgramPath;
using win32::widen;

namespace {

HiddenCmdResult startFailure(const std::string& name, const std::string& reason) {
  return {{}, Error("cannot start " + name + ": " + reason)};
}

}  // namespace

HiddenCmdResult runHiddenCmd(std::chrono::milliseconds limit, std::string_view program,
                             const std::vector<std::string>& args) {
  const std::string name(program);
  // The tool from the system folder by its full path: never a "route.exe" from the client's
  // folder, the current folder or PATH, which the user can write to and the elevated client would
  // otherwise run.
  const Result<std::wstring> path = systemProgramPath(program, SystemFolder::System);
  if (!path) return {{}, path.error()};
  const Result<std::wstring> folder = systemFolderPath(SystemFolder::System);
  if (!folder) return startFailure(name, folder.error().message);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return startFailure(name, systemMessage(::GetLastError()));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // The tool inherits the pipe's write end and nothing else of the client.
  InheritList inheritList;
  if (auto listed = inheritList.init(&writeEnd, 1); !listed) {
    ::CloseHandle(readEnd);
    ::CloseHandle(writeEnd);
    return startFailure(name, listed.error().message);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.hStdOutput = writeEnd;  // one pipe for both: the output keeps the order it was written in
  startup.StartupInfo.hStdError = writeEnd;
  startup.lpAttributeList = inheritList.get();
  std::wstring commandLine = L"\"" + *path + L"\"";
  if (!args.empty()) commandLine += L" " + widen(joinWindowsCommandLine(args));
  PROCESS_INFORMATION info{};
  // The system folder is also the tool's working folder, so that nothing it loads relative to its
  // current folder comes from the client's folder.
  const BOOL started = ::CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, folder->c_str(),
                                        &startup.StartupInfo, &info);
  const DWORD startError = ::GetLastError();
  ::CloseHandle(writeEnd);
  if (!started) {
    ::CloseHandle(readEnd);
    return startFailure(name, systemMessage(startError));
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
