#pragma once
// The user id the subscription tests put into keys, share links and served bodies.
#include <string>

namespace tavrix::testing {

inline const std::string kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace tavrix::testing
