// The DNS wire format pieces of the local IPv6 DNS responder. Offsets follow RFC 1035 4.1: a
// 12-byte header, then the question's name as length-prefixed labels ending in a zero byte or a
// two-byte compression pointer (top two bits set), then QTYPE and QCLASS of two bytes each.
#include "winnet/dns_message.h"

namespace tavrix {

namespace {

constexpr std::uint8_t kPointerMarker = 0xC0;
constexpr std::size_t kTypeAndClassSize = 4;
// The flags' high byte keeps the query's opcode and RD; QR is set; AA and TC are cleared.
constexpr std::uint8_t kKeptHighFlags = 0x79;
constexpr std::uint8_t kResponseFlag = 0x80;
// The flags' low byte: RA set, Z and RCODE (no error) zero.
constexpr std::uint8_t kLowFlagsAnswer = 0x80;

std::uint8_t byteAt(std::string_view packet, std::size_t i) { return static_cast<std::uint8_t>(packet[i]); }

// The offset just past the first question's name, or nullopt when the name runs past the end.
std::optional<std::size_t> endOfFirstName(std::string_view packet) {
  const std::size_t n = packet.size();
  std::size_t i = kDnsHeaderSize;
  while (i < n) {
    const std::uint8_t length = byteAt(packet, i);
    if (length == 0) return i + 1;
    if (length >= kPointerMarker) {
      i += 2;
      if (i > n) return std::nullopt;
      return i;
    }
    i += length + 1u;
    if (i > n) return std::nullopt;
  }
  return i;
}

void putU16(std::string& packet, std::size_t at, std::uint16_t value) {
  packet[at] = static_cast<char>(value >> 8);
  packet[at + 1] = static_cast<char>(value & 0xFF);
}

}  // namespace

DnsQuestionEnd parseFirstDNSQuestion(std::string_view packet) {
  const std::size_t n = packet.size();
  const DnsQuestionEnd unreadable{0, n};
  if (n < kDnsHeaderSize) return unreadable;
  const std::optional<std::size_t> nameEnd = endOfFirstName(packet);
  if (!nameEnd || *nameEnd + kTypeAndClassSize > n) return unreadable;
  const std::size_t i = *nameEnd;
  const auto type = static_cast<std::uint16_t>(byteAt(packet, i) << 8 | byteAt(packet, i + 1));
  return DnsQuestionEnd{type, i + kTypeAndClassSize};
}

std::optional<std::string> buildEmptyDnsAnswer(std::string_view query) {
  const DnsQuestionEnd question = parseFirstDNSQuestion(query);
  std::size_t m = question.end;
  if (m < kDnsHeaderSize || m > query.size()) m = query.size();
  if (m < kDnsHeaderSize) return std::nullopt;
  std::string answer(query.substr(0, m));
  answer[2] = static_cast<char>((byteAt(query, 2) & kKeptHighFlags) | kResponseFlag);
  answer[3] = static_cast<char>(kLowFlagsAnswer);
  putU16(answer, 4, m > kDnsHeaderSize ? 1 : 0);  // QDCOUNT
  putU16(answer, 6, 0);                           // ANCOUNT
  putU16(answer, 8, 0);                           // NSCOUNT
  putU16(answer, 10, 0);                          // ARCOUNT
  return answer;
}

}  // namespace tavrix
