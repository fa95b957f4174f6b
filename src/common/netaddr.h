#pragma once
// IP addresses parsed from text and classified by range, so a host taken from an address can be
// judged without a name lookup. Written without the system's address functions so it behaves the
// same on every platform.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrix {

struct IpAddress {
  // Always the 16-byte form; an IPv4 address is held as its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
  std::array<std::uint8_t, 16> bytes{};

  // True for IPv4 text and for IPv4-mapped IPv6 text alike: both are classified as IPv4.
  bool isV4() const;

  bool isLoopback() const;           // 127/8, ::1
  bool isPrivate() const;            // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocalUnicast() const;   // 169.254/16, fe80::/10
  bool isLinkLocalMulticast() const; // 224.0.0/24, ffX2::/16
  bool isMulticast() const;          // 224/4, ff00::/8
  bool isUnspecified() const;        // 0.0.0.0, ::

  bool operator==(const IpAddress&) const = default;
};

// IPv4 only as dotted decimal with exactly four parts 0-255 and no leading zeros; IPv6 in any
// standard form, including "::" compression and a trailing dotted IPv4 part. Zones ("%eth0") are
// not part of an address and are refused.
std::optional<IpAddress> parseIp(std::string_view text);

// Whether a host's last label (one trailing dot ignored) is a number: all decimal digits, or "0x"
// and hex digits. Resolvers and browsers read such a host as an IPv4 address, never as a name.
bool hostEndsInNumber(std::string_view host);

// A host in any numeric IPv4 form resolvers and browsers accept: one to four dot-separated
// numbers, each decimal, octal (a leading 0) or hex ("0x"), the last one filling the bytes that
// remain, so "2130706433", "0177.0.0.1", "0x7f.1" and "127.1" all name 127.0.0.1. One trailing dot
// is ignored. nullopt when the host is not written so or a number is out of range.
std::optional<IpAddress> parseNumericIpv4Host(std::string_view host);

}  // namespace tavrix
