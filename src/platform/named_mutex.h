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

// Who besides its creator may open a new named mutex. Handles are always asked for with the rights
// to wait on and release the mutex only (SYNCHRONIZE | MUTEX_MODIFY_STATE).
enum class MutexSecurity {
  // The creator token's default security: a mutex an elevated process created opens for elevated
  // processes only; a standard process of the same user gets kErrorAccessDenied.
  CreatorDefault,
  // Also opens for the standard processes of the interactive users (wait and release).
  InteractiveUsers,
};

// CreateMutexExW: creates the mutex, or opens it when it exists (then kErrorAlreadyExists).
// Ownership is granted only when the mutex is new. kErrorAccessDenied when it exists but its
// security keeps this process out, or when the namespace refuses new objects.
CreateMutexResult createMutex(std::string_view name, bool initialOwner,
                              MutexSecurity security = MutexSecurity::CreatorDefault);
// OpenMutexW of an existing mutex: kErrorFileNotFound when there is none of that name,
// kErrorAccessDenied when its security keeps this process out.
CreateMutexResult openMutex(std::string_view name);
// WaitForSingleObject on a mutex handle: kWaitObject0, kWaitAbandoned (the previous owner's thread
// ended holding it; the caller owns it now), kWaitTimeout or kWaitFailed.
std::uint32_t waitForMutex(Handle mutex, std::uint32_t timeoutMs);
bool releaseMutex(Handle mutex);
// CloseHandle. Closing does not end ownership: a thread that owns the mutex keeps owning it after
// its last handle is closed, and the mutex is abandoned only when that thread ends.
bool closeMutexHandle(Handle mutex);

}  // namespace tavrix::platform
