#pragma once
// One primary instance per user session, and the hand-over of a deep link to it.
#include <filesystem>
#include <string_view>

#include "platform/types.h"

namespace tavrix {

inline constexpr std::string_view kSingleInstanceMutexName = "TavrixVPN_SingleInstance_Mutex";
inline constexpr std::size_t kMaxHandedOverDeepLink = 4096;  // bytes

struct MutexAcquisition {
  platform::Handle handle = 0;
  bool acquired = false;
};

// Takes "Global\" (else "Local\") TavrixVPN_SingleInstance_Mutex; a mutex its previous owner left
// abandoned is taken over. A "Global\" mutex that exists but may not be opened (an elevated
// instance made it with default security) means another instance runs: no "Local\" fallback then.
MutexAcquisition AcquireSingleInstanceMutex();
void ReleaseSingleInstanceMutex(platform::Handle handle);

// Hands a deep link to the running instance's broker window; true when it accepted it.
bool SendDeepLinkToExistingInstance(std::string_view link);

// How long a second instance waits for the running one: the copy-data hand-over, the "are you
// alive" probe, and the end of a hung instance it terminated.
inline constexpr std::uint32_t kDeepLinkSendTimeoutMs = 2000;
inline constexpr std::uint32_t kWakeProbeTimeoutMs = 800;
inline constexpr std::uint32_t kHungTerminationWaitMs = 500;

// Second instance: asks the running instance to show its window; a running instance that does not
// answer (or whose window is hung) is terminated so that this start can take over. True when the
// running instance was asked to show itself.
bool RestoreExistingInstance();

// Leaves a deep link for the running instance in "pending_deeplink.txt" (written through
// "pending_deeplink.tmp"); true when the file is in place.
bool storePendingDeepLink(const std::filesystem::path& appDir, std::string_view link);

}  // namespace tavrix
