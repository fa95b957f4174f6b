// The parts of the tray interface that are the same on every host.
#include "platform/tray.h"

#include <algorithm>

namespace tavrix::platform {

namespace {

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte, which then
// counts as one unit of its own).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string cutToUtf16Units(std::string_view utf8, std::size_t maxUnits) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(utf8[pos])), utf8.size() - pos);
    const std::size_t needed = length == 4 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    if (units + needed > maxUnits) break;
    units += needed;
    pos += length;
  }
  return std::string(utf8.substr(0, pos));
}

}  // namespace tavrix::platform
