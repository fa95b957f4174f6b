#pragma once
// Data the subscription tests share: the user id they put into keys, share links and served
// bodies, and the service host of the build profile.
#include <string>

#include "profile/build_profile.h"

namespace tavrix::testing {

inline const std::string kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline std::string serviceHost() { return std::string(buildProfile().serviceHost); }

}  // namespace tavrix::testing
