#include "shell/single_instance.h"

#include <string>

#include "common/log.h"
#include "common/text.h"
#include "manager/stray_cores.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/window.h"
#include "shell/process_state.h"
#include "shell/tray_broker.h"
#include "shell/webview_host.h"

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
  const platform::Hwnd broker = platform::findWindow(kBrokerClassName, kBrokerWindowTitle);
  if (broker == 0) return false;
  const platform::CopyData record{kDeepLinkCopyDataTag, static_cast<std::uint32_t>(link.size()), link.data()};
  const auto answer = platform::sendMessageTimeout(broker, platform::kWmCopydata, 0,
                                                   reinterpret_cast<platform::LParam>(&record), kDeepLinkSendTimeoutMs);
  return answer.value_or(0) == 1;
}

namespace {

void terminateHungInstance(std::uint32_t pid) {
  logf("RestoreExistingInstance: the running instance (PID %u) does not answer; terminating it", pid);
  if (auto ended = platform::terminateProcessById(pid, 1, kHungTerminationWaitMs); !ended) {
    logf("RestoreExistingInstance: %s", ended.error().message.c_str());
  }
}

// Asks the running instance's broker to show its window; a broker that does not answer has its
// process ended. True when the broker took the request.
bool wakeThroughBroker() {
  const platform::Hwnd broker = platform::findWindow(kBrokerClassName, kBrokerWindowTitle);
  if (broker == 0) return false;
  const std::uint32_t owner = platform::windowProcessId(broker);
  const bool answered = platform::sendMessageTimeout(broker, platform::kWmNull, 0, 0, kWakeProbeTimeoutMs).has_value();
  if (answered && !platform::isHungAppWindow(broker)) {
    platform::postMessage(broker, kWmAppWakeInstance, 0, 0);
    return true;
  }
  if (owner != 0 && owner != platform::currentProcessId()) terminateHungInstance(owner);
  return false;
}

bool isClientMainWindowTitle(std::string_view title) {
  return startsWith(title, kMainWindowTitlePrefix) || startsWith(title, kShortMainWindowTitlePrefix);
}

// Without a broker: the main window of another client process, shown when it answers, its
// process ended when it is hung.
bool showAnotherInstancesMainWindow() {
  const std::uint32_t self = platform::currentProcessId();
  for (const platform::Hwnd hwnd : platform::enumTopLevelWindows()) {
    const std::uint32_t owner = platform::windowProcessId(hwnd);
    if (owner == 0 || owner == self) continue;
    if (!isClientMainWindowTitle(platform::windowText(hwnd, kWindowTitleMaxUnits)) || !isTavrixProcess(owner)) continue;
    if (platform::isHungAppWindow(hwnd)) {
      terminateHungInstance(owner);
      continue;
    }
    SafeShowWindow(hwnd);
    return true;
  }
  return false;
}

}  // namespace

bool RestoreExistingInstance() {
  platform::allowSetForegroundWindow(platform::kAsfwAny);
  if (wakeThroughBroker()) return true;
  return showAnotherInstancesMainWindow();
}

bool storePendingDeepLink(const fs::path& appDir, std::string_view link) {
  const fs::path tmp = appDir / "pending_deeplink.tmp";
  if (!platform::writeFilePrivate(tmp, link)) return false;
  if (!platform::replaceFile(tmp, appDir / "pending_deeplink.txt")) (void)platform::deleteFile(tmp);
  return true;
}

}  // namespace tavrix
