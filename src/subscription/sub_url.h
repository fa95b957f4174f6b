#pragma once
// The subscription key as the user gives it, turned into the address it is downloaded from.
#include <string>
#include <string_view>

namespace tavrix {

// Canonical subscription address for any accepted key form, or "" when nothing usable was found.
std::string NormalizeSubURL(std::string_view input);
// Whether a normalised address may be stored or opened.
bool isSafeSubscriptionURL(std::string_view url);

}  // namespace tavrix
