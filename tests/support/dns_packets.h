#pragma once
// Test support: DNS queries built byte by byte (RFC 1035 layout), so tests of the DNS code do not
// build their inputs with the code under test.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

namespace tavrix::testing {

inline constexpr std::uint16_t kDnsTypeAaaaForTests = 28;
inline constexpr std::uint16_t kDnsTypeMxForTests = 15;

inline void appendDnsU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A 12-byte header: id, the two flag bytes and the four counts.
inline std::string dnsHeader(std::uint16_t id, std::uint8_t flagsHigh, std::uint8_t flagsLow, std::uint16_t qd,
                             std::uint16_t an = 0, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  std::string out;
  appendDnsU16(out, id);
  out.push_back(static_cast<char>(flagsHigh));
  out.push_back(static_cast<char>(flagsLow));
  for (std::uint16_t count : {qd, an, ns, ar}) appendDnsU16(out, count);
  return out;
}

// "www.example.test" as length-prefixed labels and the closing zero byte.
inline std::string dnsName(std::string_view dotted) {
  std::string out;
  for (const std::string& label : split(dotted, '.')) {
    if (label.empty()) continue;  // "" is the root name: the zero byte alone
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out.push_back('\0');
  return out;
}

// The question: name, QTYPE, QCLASS IN.
inline std::string dnsQuestion(std::string_view dotted, std::uint16_t type) {
  std::string out = dnsName(dotted);
  appendDnsU16(out, type);
  appendDnsU16(out, 1);
  return out;
}

// An EDNS(0) OPT record (root name, type 41, payload size 1232, no options).
inline std::string dnsEdnsRecord() {
  std::string out(1, '\0');
  appendDnsU16(out, 41);
  appendDnsU16(out, 1232);
  out.append(4, '\0');  // extended RCODE, version, flags
  appendDnsU16(out, 0);
  return out;
}

// A standard query with RD set (and AD, as resolvers send it) for one name, optionally with EDNS.
inline std::string dnsQuery(std::uint16_t id, std::string_view dotted, std::uint16_t type, bool withEdns = false) {
  return dnsHeader(id, 0x01, 0x20, 1, 0, 0, withEdns ? 1 : 0) + dnsQuestion(dotted, type) +
         (withEdns ? dnsEdnsRecord() : std::string());
}

}  // namespace tavrix::testing
