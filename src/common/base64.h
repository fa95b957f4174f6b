#pragma once
// Base64 in its four common forms: standard or URL-safe alphabet, with or without padding.
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

enum class Base64Alphabet { Standard, Url };
enum class Base64Padding { Padded, Raw };

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                         Base64Padding padding = Base64Padding::Padded);
// Strict decoding of one form: characters outside the alphabet, wrong padding or a dangling
// final character are errors ("illegal base64 data at input byte N").
Result<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                 Base64Padding padding = Base64Padding::Padded);

}  // namespace tavrix
