// The DNS wire format pieces of the local IPv6 DNS responder: where the first question ends and
// the empty success answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/dns_packets.h"
#include "winnet/dns_message.h"

namespace tavrix {
namespace {

using testing::dnsEdnsRecord;
using testing::dnsHeader;
using testing::dnsName;
using testing::dnsQuery;
using testing::dnsQuestion;
using testing::kDnsTypeAaaaForTests;

std::string rawDnsBytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(DnsMessage, FirstQuestionTypeAndEnd) {
  const std::string header = dnsHeader(0x1234, 0x01, 0x00, 1);
  const std::string aaaa = header + dnsQuestion("www.example.test", kDnsTypeAaaaForTests);
  struct Case {
    const char* what;
    std::string packet;
    DnsQuestionEnd expected;
  };
  const Case cases[] = {
      {"A question", header + dnsQuestion("a.test", 1), {1, 12 + 8 + 4}},
      {"AAAA with an EDNS record after it", aaaa + dnsEdnsRecord(), {28, aaaa.size()}},
      {"the root name", header + dnsQuestion("", 15), {15, 12 + 1 + 4}},
      {"a compression pointer right after the header", header + rawDnsBytes({0xC0, 0x0C, 0, 28, 0, 1}),
       {28, 12 + 2 + 4}},
      {"a label then a pointer", header + rawDnsBytes({1, 'a', 0xC0, 0x0C, 0, 1, 0, 1}), {1, 12 + 4 + 4}},
      {"shorter than a header", header.substr(0, 11), {0, 11}},
      {"empty", "", {0, 0}},
      {"header only", header, {0, 12}},
      {"a label running past the end", header + rawDnsBytes({5, 'a', 'b'}), {0, 15}},
      {"a name without its closing zero", header + rawDnsBytes({1, 'a'}), {0, 14}},
      {"a pointer cut in half", header + rawDnsBytes({0xC0}), {0, 13}},
      {"type and class cut short", header + rawDnsBytes({0, 0, 28, 0}), {0, 16}},
      {"a label length with only one top bit", header + rawDnsBytes({0x41, 'x'}), {0, 14}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFirstDNSQuestion(c.packet), c.expected) << c.what;
}

TEST(DnsMessage, EmptyAnswerKeepsIdAndQuestionAndCutsTheRest) {
  const std::string question = dnsQuestion("www.example.test", kDnsTypeAaaaForTests);
  for (bool withEdns : {false, true}) {
    const std::string query = dnsQuery(0xBEEF, "www.example.test", kDnsTypeAaaaForTests, withEdns);
    const std::optional<std::string> answer = buildEmptyDnsAnswer(query);
    ASSERT_TRUE(answer.has_value()) << withEdns;
    // Same id; QR and RD set; RA set, RCODE 0; one question, no records; no EDNS record.
    EXPECT_EQ(*answer, dnsHeader(0xBEEF, 0x81, 0x80, 1) + question) << withEdns;
  }
}

TEST(DnsMessage, EmptyAnswerFlags) {
  // High flag byte in -> out: opcode and RD kept, QR set, AA and TC cleared.
  const std::pair<int, int> cases[] = {{0x00, 0x80}, {0x01, 0x81}, {0x06, 0x80}, {0x7F, 0xF9}, {0x28, 0xA8},
                                       {0x80, 0x80}};
  const std::string question = dnsQuestion("a.test", 1);
  for (auto [in, out] : cases) {
    const auto answer = buildEmptyDnsAnswer(dnsHeader(7, static_cast<std::uint8_t>(in), 0x3F, 1, 2, 3, 4) + question);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, dnsHeader(7, static_cast<std::uint8_t>(out), 0x80, 1) + question) << "flags " << in;
  }
}

TEST(DnsMessage, EmptyAnswerOfHeadersAndUnreadableQuestions) {
  const std::string header = dnsHeader(0x0102, 0x01, 0x00, 1, 0, 0, 0);
  // A bare header: answered with QDCOUNT 0.
  EXPECT_EQ(buildEmptyDnsAnswer(header), dnsHeader(0x0102, 0x81, 0x80, 0));
  // A name running past the end: the whole datagram comes back as header and body, QDCOUNT 1.
  const std::string truncated = header + rawDnsBytes({9, 'a', 'b', 'c'});
  EXPECT_EQ(buildEmptyDnsAnswer(truncated), dnsHeader(0x0102, 0x81, 0x80, 1) + rawDnsBytes({9, 'a', 'b', 'c'}));
  // Shorter than a header: nothing to answer.
  EXPECT_EQ(buildEmptyDnsAnswer(header.substr(0, 11)), std::nullopt);
  EXPECT_EQ(buildEmptyDnsAnswer(""), std::nullopt);
  // Whatever follows the first question is cut off.
  EXPECT_EQ(buildEmptyDnsAnswer(header + dnsName("x.test") + std::string("\0\x1c\0\x01", 4) + "trailing"),
            dnsHeader(0x0102, 0x81, 0x80, 1) + dnsName("x.test") + std::string("\0\x1c\0\x01", 4));
}

}  // namespace
}  // namespace tavrix
