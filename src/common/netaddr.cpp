#include "common/netaddr.h"

#include <algorithm>
#include <cstddef>

namespace tavrix {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Offset of the IPv4 part inside the IPv4-mapped form.
constexpr std::size_t kV4Offset = 12;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One dotted-decimal part: 1-3 digits, 0-255, no leading zero ("0" itself is fine).
std::optional<std::uint8_t> parseV4Part(std::string_view part) {
  if (part.empty() || part.size() > 3) return std::nullopt;
  if (part.size() > 1 && part.front() == '0') return std::nullopt;
  int value = 0;
  for (char c : part) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Exactly four dotted parts written into out[0..3].
bool parseV4Parts(std::string_view text, std::uint8_t* out) {
  for (int index = 0; index < 4; ++index) {
    const std::size_t dot = text.find('.');
    const bool last = index == 3;
    if (last != (dot == std::string_view::npos)) return false;
    const auto part = parseV4Part(text.substr(0, dot));
    if (!part) return false;
    out[index] = *part;
    if (!last) text.remove_prefix(dot + 1);
  }
  return true;
}

Bytes v4MappedPrefix() {
  Bytes bytes{};
  bytes[10] = 0xff;
  bytes[11] = 0xff;
  return bytes;
}

std::optional<IpAddress> parseV4(std::string_view text) {
  IpAddress address{v4MappedPrefix()};
  if (!parseV4Parts(text, address.bytes.data() + kV4Offset)) return std::nullopt;
  return address;
}

// Leading hex digits of one IPv6 group: how many were read (0 when none or more than four).
std::size_t readHexGroup(std::string_view text, std::uint16_t& value) {
  std::size_t count = 0;
  value = 0;
  while (count < text.size() && hexValue(text[count]) >= 0) {
    if (count == 4) return 0;
    value = static_cast<std::uint16_t>(value * 16 + hexValue(text[count]));
    ++count;
  }
  return count;
}

// Moves the groups written after a "::" to the end and fills the gap with zeros.
void expandEllipsis(Bytes& bytes, std::size_t written, std::size_t ellipsis) {
  const std::size_t gap = bytes.size() - written;
  std::copy_backward(bytes.begin() + static_cast<std::ptrdiff_t>(ellipsis),
                     bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.end());
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(ellipsis), gap, std::uint8_t{0});
}

constexpr std::size_t kNoEllipsis = static_cast<std::size_t>(-1);

std::optional<IpAddress> parseV6(std::string_view text) {
  IpAddress address;
  Bytes& bytes = address.bytes;
  std::size_t ellipsis = kNoEllipsis;  // byte position of "::"
  std::size_t written = 0;

  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return address;
  }

  while (written < bytes.size()) {
    std::uint16_t group = 0;
    const std::size_t digits = readHexGroup(text, group);
    if (digits == 0) return std::nullopt;

    if (digits < text.size() && text[digits] == '.') {
      // A trailing dotted IPv4 part stands for the last two groups.
      const bool inPlace = ellipsis != kNoEllipsis || written == kV4Offset;
      if (!inPlace || written + 4 > bytes.size()) return std::nullopt;
      if (!parseV4Parts(text, bytes.data() + written)) return std::nullopt;
      text = {};
      written += 4;
      break;
    }

    bytes[written] = static_cast<std::uint8_t>(group >> 8);
    bytes[written + 1] = static_cast<std::uint8_t>(group & 0xff);
    written += 2;

    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.front() != ':' || text.size() == 1) return std::nullopt;
    text.remove_prefix(1);

    if (text.front() == ':') {
      if (ellipsis != kNoEllipsis) return std::nullopt;  // only one "::"
      ellipsis = written;
      text.remove_prefix(1);
      if (text.empty()) break;
    }
  }

  if (!text.empty()) return std::nullopt;
  if (written < bytes.size()) {
    if (ellipsis == kNoEllipsis) return std::nullopt;
    expandEllipsis(bytes, written, ellipsis);
  } else if (ellipsis != kNoEllipsis) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return address;
}

}  // namespace

std::optional<IpAddress> parseIp(std::string_view text) {
  // The first separator decides the family: "1.2.3.4" versus "::ffff:1.2.3.4".
  const std::size_t separator = text.find_first_of(".:");
  if (separator == std::string_view::npos) return std::nullopt;
  return text[separator] == '.' ? parseV4(text) : parseV6(text);
}

bool IpAddress::isV4() const {
  const Bytes prefix = v4MappedPrefix();
  return std::equal(bytes.begin(), bytes.begin() + kV4Offset, prefix.begin());
}

bool IpAddress::isLoopback() const {
  if (isV4()) return bytes[12] == 127;
  Bytes loopback{};
  loopback[15] = 1;
  return bytes == loopback;
}

bool IpAddress::isPrivate() const {
  if (isV4()) {
    return bytes[12] == 10 || (bytes[12] == 172 && (bytes[13] & 0xf0) == 16) ||
           (bytes[12] == 192 && bytes[13] == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

bool IpAddress::isLinkLocalUnicast() const {
  if (isV4()) return bytes[12] == 169 && bytes[13] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpAddress::isLinkLocalMulticast() const {
  if (isV4()) return bytes[12] == 224 && bytes[13] == 0 && bytes[14] == 0;
  return bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
}

bool IpAddress::isMulticast() const {
  if (isV4()) return (bytes[12] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

bool IpAddress::isUnspecified() const {
  const auto first = isV4() ? bytes.begin() + kV4Offset : bytes.begin();
  return std::all_of(first, bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace tavrix
