#pragma once
// UTF-16 little-endian bytes, as Windows files and APIs hold text, to and from UTF-8.
#include <string>
#include <string_view>

namespace tavrix {

// Characters beyond the basic plane become surrogate pairs; an invalid UTF-8 sequence becomes
// U+FFFD.
std::string utf8ToUtf16Le(std::string_view text);
// An unpaired surrogate becomes U+FFFD; a last odd byte is dropped.
std::string utf16LeToUtf8(std::string_view bytes);

}  // namespace tavrix
