#pragma once
// Pieces the Win32 platform files share; not for use outside src/platform/win32.
// This folder is the only place of the program that includes <windows.h>; every file here gets it
// through this header, set up the same way (win32_defines.h).
#include "platform/win32/win32_defines.h"
// after the defines:
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavrix::platform::win32 {

// Strings cross the platform boundary as UTF-8 and go to the W functions as UTF-16.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// Winsock started once for the process (WSAStartup 2.2); false when it cannot be.
bool winsockStarted();

// FormatMessage text of a system error code, without the trailing line break.
std::string systemMessage(DWORD code);

// An error carrying the system's text for a registry status or a GetLastError code.
std::unexpected<Error> failWith(LSTATUS status);

// The folders system programs come from: GetSystemDirectoryW (System32) and GetWindowsDirectoryW.
enum class SystemFolder { System, Windows };
Result<std::wstring> systemFolderPath(SystemFolder folder);
// The full path of the system program `program` names (see systemProgramFileName) in that folder.
Result<std::wstring> systemProgramPath(std::string_view program, SystemFolder folder);

// A PROC_THREAD_ATTRIBUTE_HANDLE_LIST for CreateProcessW (with EXTENDED_STARTUPINFO_PRESENT):
// limits what a child inherits to exactly the given handles, which must be inheritable.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList();
  // The handles must stay valid until the process is created.
  Result<void> init(HANDLE* handles, std::size_t count);
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A function of a loaded module, typed; nullptr when the module lacks it.
template <class Fn>
Fn procAddress(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// A function of a system library (loaded from System32 when not loaded yet), or nullptr when the
// library or the function is missing on this Windows version.
template <class Fn>
Fn systemFunction(const wchar_t* library, const char* name) {
  HMODULE module = ::GetModuleHandleW(library);
  if (module == nullptr) module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return procAddress<Fn>(module, name);
}

}  // namespace tavrix::platform::win32
