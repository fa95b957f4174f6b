#pragma once
// Named kernel mutexes ("Global\..." and "Local\..." namespaces), with the Win32 outcomes.
#include <cstdint>
#include <string_view>

#include "platform/types.h"

namespace tavrix::platform {

struct CreateMutexResult {
  Handle handle = 0;           // 0 when the create failed
  std::uint32_t lastError = 0; // kErrorAlreadyExists when the mutex existed before this call
};

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

// CreateMutexW(NULL, initialOwner, name). Ownership is granted only when the mutex is new.
CreateMutexResult createMutex(std::string_view name, bool initialOwner);
// WaitForSingleObject on a mutex handle: kWaitObject0, kWaitAbandoned (previous owner died
// holding it; the caller owns it now), kWaitTimeout or kWaitFailed.
std::uint32_t waitForMutex(Handle mutex, std::uint32_t timeoutMs);
bool releaseMutex(Handle mutex);
// CloseHandle: a handle that still owns the mutex leaves it abandoned for the next waiter.
bool closeMutexHandle(Handle mutex);

}  // namespace tavrix::platform
