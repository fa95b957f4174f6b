#pragma once
// Protection of the subscription key at rest: "dpapi:" + Base64 of the system-protected bytes.
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

inline constexpr std::string_view kDpapiPrefix = "dpapi:";

Result<std::string> encryptDPAPI(std::string_view clear);
// Text without the prefix is returned as it is (older files hold the key in clear text).
// On failure the caller still holds the stored text and decides what to keep.
Result<std::string> decryptDPAPI(std::string_view stored);

}  // namespace tavrix
