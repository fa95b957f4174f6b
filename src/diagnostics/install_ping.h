#pragma once
// The anonymous installation id of the install ping.
#include <string>
#include <string_view>

namespace tavrix {

// Ids that begin with this were made by an older scheme and are replaced at the next ping.
inline constexpr std::string_view kLegacyInstallIdPrefix = "pc_18";
// The four-hour spacing of install pings, in seconds.
inline constexpr long long kInstallPingSpacingSeconds = 14400;

// "pc_" + the first 8 bytes of the SHA-256 of the machine's MachineGuid (HKLM
// "SOFTWARE\Microsoft\Cryptography"), in lower-case hexadecimal; when that value cannot be read or
// has 15 characters or fewer, of the host name + "_" + the USERNAME variable instead.
std::string getStablePCInstallID();

}  // namespace tavrix
