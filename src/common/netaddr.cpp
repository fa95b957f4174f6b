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

// One number of a numeric host: "0x" hex (the digits may be absent: zero), a leading "0" octal,
// else decimal. nullopt for anything else and for values past 2^32.
std::optional<std::uint64_t> parseHostNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hexValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// The labels of a host without one trailing dot.
std::string_view withoutTrailingDot(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

bool hostEndsInNumber(std::string_view host) {
  host = withoutTrailingDot(host);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), isDigit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && parseHostNumber(last).has_value();
}

std::optional<IpAddress> parseNumericIpv4Host(std::string_view host) {
  host = withoutTrailingDot(host);
  std::uint64_t numbers[4] = {};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    if (count == 4) return std::nullopt;
    const auto number = parseHostNumber(host.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Every number but the last is one byte; the last fills the bytes that remain.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
    value |= numbers[i] << (8 * (3 - i));
  }
  const unsigned lastBits = 8 * static_cast<unsigned>(5 - count);
  if (numbers[count - 1] >= (std::uint64_t{1} << lastBits)) return std::nullopt;
  value |= numbers[count - 1];
  IpAddress address{v4MappedPrefix()};
  for (std::size_t i = 0; i < 4; ++i) address.bytes[kV4Offset + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
  return address;
}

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
