// Named mutexes on Windows: CreateMutexExW / OpenMutexW and waiting on, releasing and closing a handle.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <sddl.h>

#include <cstdint>
#include <string_view>

#include "platform/named_mutex.h"

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif

namespace tavrix::platform {

using win32::widen;

namespace {

// Every handle gets the rights to wait on and release the mutex, and no more: a mutex whose
// security grants just these rights opens as well as one that grants everything.
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// SYSTEM and the Administrators get every right, the interactive users the two above
// (0x00100001 = SYNCHRONIZE | MUTEX_MODIFY_STATE).
constexpr const wchar_t* kInteractiveUsersSddl = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;IU)";

// A security descriptor parsed from SDDL, freed with LocalFree.
class ParsedSecurityDescriptor {
 public:
  ParsedSecurityDescriptor() = default;
  ParsedSecurityDescriptor(const ParsedSecurityDescriptor&) = delete;
  ParsedSecurityDescriptor& operator=(const ParsedSecurityDescriptor&) = delete;
  ~ParsedSecurityDescriptor() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  bool parse(const wchar_t* sddl) {
    return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_, nullptr) !=
           FALSE;
  }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace

CreateMutexResult createMutex(std::string_view name, bool initialOwner, MutexSecurity security) {
  ParsedSecurityDescriptor descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  SECURITY_ATTRIBUTES* chosen = nullptr;  // nullptr: the creator token's default security
  if (security == MutexSecurity::InteractiveUsers) {
    if (!descriptor.parse(kInteractiveUsersSddl)) return {0, ::GetLastError()};
    attributes.lpSecurityDescriptor = descriptor.get();
    chosen = &attributes;
  }
  ::SetLastError(ERROR_SUCCESS);
  HANDLE handle = ::CreateMutexExW(chosen, widen(name).c_str(), initialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0,
                                   kMutexAccess);
  const DWORD error = ::GetLastError();
  if (handle == nullptr) return {0, error};
  return {reinterpret_cast<Handle>(handle), error == ERROR_ALREADY_EXISTS ? kErrorAlreadyExists : kErrorSuccess};
}

CreateMutexResult openMutex(std::string_view name) {
  HANDLE handle = ::OpenMutexW(kMutexAccess, FALSE, widen(name).c_str());
  if (handle == nullptr) return {0, ::GetLastError()};
  return {reinterpret_cast<Handle>(handle), kErrorSuccess};
}

std::uint32_t waitForMutex(Handle mutex, std::uint32_t timeoutMs) {
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(mutex), timeoutMs);
}

bool releaseMutex(Handle mutex) { return ::ReleaseMutex(reinterpret_cast<HANDLE>(mutex)) != FALSE; }

bool closeMutexHandle(Handle mutex) { return ::CloseHandle(reinterpret_cast<HANDLE>(mutex)) != FALSE; }

}  // namespace tavrix::platform
