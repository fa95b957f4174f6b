#pragma once
// Pieces the Win32 platform files share; not for use outside src/platform/win32.
// This folder is the only place of the program that includes <windows.h>; every file here gets it
// through this header, set up the same way (win32_defines.h).
#include "platform/win32/win32_defines.h"
// after the defines:
#include <windows.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix::platform::win32 {

// Strings cross the platform boundary as UTF-8 and go to the W functions as UTF-16.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// FormatMessage text of a system error code, without the trailing line break.
std::string systemMessage(DWORD code);

// An error carrying the system's text for a registry status or a GetLastError code.
std::unexpected<Error> failWith(LSTATUS status);

// A function of a loaded module, typed; nullptr when the module lacks it.
template <class Fn>
Fn procAddress(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace tavrix::platform::win32
