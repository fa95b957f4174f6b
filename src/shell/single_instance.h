#pragma once
// One primary instance per user session, and the hand-over of a deep link to it.
#include <cstddef>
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

// The running client's main window is found by its title ("Tavrix VPN v1.0.185"; older builds
// wrote "Tavrix v..."), read up to 256 UTF-16 units.
inline constexpr std::string_view kMainWindowTitlePrefix = "Tavrix VPN v";
inline constexpr std::string_view kShortMainWindowTitlePrefix = "Tavrix v";
inline constexpr std::size_t kWindowTitleMaxUnits = 256;

// Second instance: asks the running instance to show its window; a running instance that does not
// answer (or whose window is hung) is terminated so that this start can take over. Without a
// broker, another client process's main window is shown (or its hung process ended). True when the
// running instance was asked to show itself or its window was shown.
bool RestoreExistingInstance();

// Leaves a deep link for the running instance in "pending_deeplink.txt" (written through
// "pending_deeplink.tmp"); true when the file is in place.
bool storePendingDeepLink(const std::filesystem::path& appDir, std::string_view link);

}  // namespace tavrix
