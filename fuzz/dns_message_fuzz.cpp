// Any datagram an application may send to the local IPv6 DNS responder: finding the first question
// never reads outside the packet, and the empty answer is either refused (shorter than a header)
// or a prefix-sized copy with the fixed header rules applied.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "winnet/dns_message.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint8_t at(const std::string& bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy so that AddressSanitizer sees any read past the end.
  const std::string packet(reinterpret_cast<const char*>(data), size);
  const tavrix::DnsQuestionEnd question = tavrix::parseFirstDNSQuestion(packet);
  check(question.end <= size);
  check(question.type == 0 || question.end >= tavrix::kDnsHeaderSize + 5);
  if (question.type == 0) check(question.end == size || question.end >= tavrix::kDnsHeaderSize + 5);

  const std::optional<std::string> answer = tavrix::buildEmptyDnsAnswer(packet);
  check(answer.has_value() == (size >= tavrix::kDnsHeaderSize));
  if (!answer) return 0;
  const std::size_t expectedSize = question.end >= tavrix::kDnsHeaderSize ? question.end : size;
  check(answer->size() == expectedSize);
  check(answer->compare(0, 2, packet, 0, 2) == 0);  // the same id
  check((at(*answer, 2) & 0x80) != 0 && (at(*answer, 2) & 0x06) == 0);
  check(at(*answer, 3) == 0x80);
  check(at(*answer, 4) == 0 && at(*answer, 5) == (answer->size() > tavrix::kDnsHeaderSize ? 1 : 0));
  for (std::size_t i = 6; i < tavrix::kDnsHeaderSize; ++i) check(at(*answer, i) == 0);
  check(answer->compare(tavrix::kDnsHeaderSize, std::string::npos, packet, tavrix::kDnsHeaderSize,
                        answer->size() - tavrix::kDnsHeaderSize) == 0);
  return 0;
}
