// Named mutexes on Windows: CreateMutexW and waiting on, releasing and closing its handle.
#include "platform/win32/win32_internal.h"

#include <cstdint>
#include <string_view>

#include "platform/named_mutex.h"

namespace tavrix::platform {

using win32::widen;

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

}  // namespace tavrix::platform
