#pragma once
// The little of the DNS wire format (RFC 1035) the local IPv6 DNS responder needs: where the first
// question of a query ends and what type it asks for, and the empty success answer it gives to
// every query that is not for an IPv4 address.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

inline constexpr std::size_t kDnsHeaderSize = 12;
inline constexpr std::uint16_t kDnsTypeA = 1;

struct DnsQuestionEnd {
  std::uint16_t type = 0;  // QTYPE of the first question; 0 when it cannot be read
  std::size_t end = 0;     // the offset just past its QTYPE and QCLASS; the packet's length when unreadable
  bool operator==(const DnsQuestionEnd&) const = default;
};

// Walks the first question's name label by label. A compression pointer ends the name; a name or
// type and class that run past the end of the packet, or a packet shorter than the header, give
// type 0 and the packet's length.
DnsQuestionEnd parseFirstDNSQuestion(std::string_view packet);

// The answer "no error, no records" to `query`: its header and first question (the whole packet
// when the question cannot be read; anything after the question, such as an EDNS record, is cut
// off) with QR and RA set, opcode and RD kept, AA, TC and RCODE cleared, QDCOUNT 1 (0 for a bare
// header) and no answer, authority or additional records. nullopt when the query is shorter than
// the header.
std::optional<std::string> buildEmptyDnsAnswer(std::string_view query);

}  // namespace tavrix
