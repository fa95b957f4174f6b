#include "shell/single_instance.h"

#include <string>

#include "platform/files.h"
#include "platform/named_mutex.h"
#include "shell/process_state.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

std::string mutexName(std::string_view ns) { return std::string(ns) + std::string(kSingleInstanceMutexName); }

// Made so that a standard start of the interactive user can open the mutex an elevated instance holds
// (and so learns that it runs) instead of being refused.
platform::CreateMutexResult createInNamespace(std::string_view ns) {
  return platform::createMutex(mutexName(ns), true, platform::MutexSecurity::InteractiveUsers);
}

// Creating "Global\" was refused: either the mutex exists and this process may not open it (an
// instance running elevated holds it), or the namespace takes no new objects from this process.
bool refusedBecauseItExists() {
  const auto opened = platform::openMutex(mutexName("Global\\"));
  if (opened.handle != 0) platform::closeMutexHandle(opened.handle);
  return opened.handle != 0 || opened.lastError == platform::kErrorAccessDenied;
}

}  // namespace

MutexAcquisition AcquireSingleInstanceMutex() {
  auto created = createInNamespace("Global\\");
  if (created.handle == 0 && created.lastError == platform::kErrorAccessDenied && refusedBecauseItExists()) {
    return {};  // another instance runs; a session mutex would not see it
  }
  if (created.handle == 0) created = createInNamespace("Local\\");
  if (created.handle == 0) return {};
  if (created.lastError == platform::kErrorAlreadyExists) {
    // Someone has it open. Only an owner that died without releasing it lets us in.
    if (platform::waitForMutex(created.handle, 0) != platform::kWaitAbandoned) {
      platform::closeMutexHandle(created.handle);
      return {};
    }
  }
  singleInstanceMutex.store(created.handle);
  return {created.handle, true};
}

void ReleaseSingleInstanceMutex(platform::Handle handle) {
  if (handle == 0) return;
  // Released first, so that an instance waiting for it finds it free rather than abandoned; from a
  // thread other than the owner the release fails and the mutex is abandoned when the owner ends.
  (void)platform::releaseMutex(handle);
  platform::closeMutexHandle(handle);
  platform::Handle expected = handle;
  singleInstanceMutex.compare_exchange_strong(expected, 0);
}

bool SendDeepLinkToExistingInstance(std::string_view link) {
  if (link.empty() || link.size() > kMaxHandedOverDeepLink) return false;
  // PENDING(FindWindow "TavrixBrokerClass"/"TavrixIPC", WM_COPYDATA tag 0x54415644): the broker
  // window arrives with the window model; until then no running instance can be reached.
  return false;
}

bool storePendingDeepLink(const fs::path& appDir, std::string_view link) {
  const fs::path tmp = appDir / "pending_deeplink.tmp";
  if (!platform::writeFilePrivate(tmp, link)) return false;
  if (!platform::replaceFile(tmp, appDir / "pending_deeplink.txt")) (void)platform::deleteFile(tmp);
  return true;
}

}  // namespace tavrix
