#include "common/netaddr.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

namespace tavrix {
namespace {

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IpAddress{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}};
}

// Eight 16-bit groups, most significant first.
IpAddress v6(std::initializer_list<std::uint16_t> groups) {
  IpAddress address;
  std::size_t at = 0;
  for (const std::uint16_t group : groups) {
    address.bytes[at++] = static_cast<std::uint8_t>(group >> 8);
    address.bytes[at++] = static_cast<std::uint8_t>(group & 0xff);
  }
  return address;
}

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<IpAddress> expected;
};

void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }

class ParseIpTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseIpTest, ParsesOrRefuses) {
  const ParseCase& row = GetParam();
  const std::optional<IpAddress> parsed = parseIp(row.text);
  ASSERT_EQ(parsed.has_value(), row.expected.has_value()) << row.text;
  if (parsed) {
    EXPECT_EQ(parsed->bytes, row.expected->bytes) << row.text;
  }
}

const ParseCase kParseCases[] = {
    {"V4", "192.0.2.33", v4(192, 0, 2, 33)},
    {"V4Zeros", "0.0.0.0", v4(0, 0, 0, 0)},
    {"V4Max", "255.255.255.255", v4(255, 255, 255, 255)},
    {"V6Unspecified", "::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
    {"V6Loopback", "::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
    {"V6Full", "1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
    {"V6Compressed", "2001:db8::8a2e:370:7334", v6({0x2001, 0xdb8, 0, 0, 0, 0x8a2e, 0x370, 0x7334})},
    {"V6TrailingEllipsis", "1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
    {"V6UpperCase", "FE80::ABCD", v6({0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd})},
    {"V6LeadingZeros", "0001:0db8::0001", v6({1, 0xdb8, 0, 0, 0, 0, 0, 1})},
    {"V4MappedEqualsV4", "::ffff:127.0.0.1", v4(127, 0, 0, 1)},
    {"V4MappedHexForm", "::ffff:7f00:1", v4(127, 0, 0, 1)},
    {"EmbeddedV4AfterSixGroups", "64:ff9b:0:0:0:0:192.0.2.33", v6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0221})},
    {"EmbeddedV4AfterEllipsis", "64:ff9b::192.0.2.33", v6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0221})},
    {"Empty", "", std::nullopt},
    {"HostName", "localhost", std::nullopt},
    {"DecimalNumber", "2130706433", std::nullopt},
    {"V4ThreeParts", "127.0.1", std::nullopt},
    {"V4FiveParts", "1.2.3.4.5", std::nullopt},
    {"V4EmptyPart", "1..2.3", std::nullopt},
    {"V4PartTooLarge", "256.1.1.1", std::nullopt},
    {"V4LeadingZero", "01.2.3.4", std::nullopt},
    {"V4HexPart", "0x7f.0.0.1", std::nullopt},
    {"V4TrailingDot", "1.2.3.4.", std::nullopt},
    {"V4TrailingSpace", "1.2.3.4 ", std::nullopt},
    {"V6NineGroups", "1:2:3:4:5:6:7:8:9", std::nullopt},
    {"V6SevenGroups", "1:2:3:4:5:6:7", std::nullopt},
    {"V6TwoEllipses", "1::2::3", std::nullopt},
    {"V6EllipsisExpandsToNothing", "1::2:3:4:5:6:7:8", std::nullopt},
    {"V6GroupTooLong", "12345::", std::nullopt},
    {"V6LeadingSingleColon", ":1::", std::nullopt},
    {"V6TrailingSingleColon", "1:2:3:4:5:6:7:", std::nullopt},
    {"V6TripleColon", ":::1", std::nullopt},
    {"V6BadDigit", "g::1", std::nullopt},
    {"V6Zone", "fe80::1%eth0", std::nullopt},
    {"V6Brackets", "[::1]", std::nullopt},
    {"EmbeddedV4TooEarly", "1:2:3:4:5:1.2.3.4", std::nullopt},
    {"EmbeddedV4NoRoom", "1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
    {"EmbeddedV4LeadingZero", "::ffff:01.2.3.4", std::nullopt},
    {"EmbeddedV4Short", "::ffff:1.2.3", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseIpTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

// Which ranges an address falls in.
struct Ranges {
  bool loopback = false;
  bool isPrivate = false;
  bool linkLocalUnicast = false;
  bool linkLocalMulticast = false;
  bool multicast = false;
  bool unspecified = false;
  bool operator==(const Ranges&) const = default;
};

void PrintTo(const Ranges& r, std::ostream* out) {
  *out << "{loopback=" << r.loopback << " private=" << r.isPrivate << " linkLocalUnicast=" << r.linkLocalUnicast
       << " linkLocalMulticast=" << r.linkLocalMulticast << " multicast=" << r.multicast
       << " unspecified=" << r.unspecified << "}";
}

Ranges rangesOf(const IpAddress& address) {
  return {address.isLoopback(),         address.isPrivate(),   address.isLinkLocalUnicast(),
          address.isLinkLocalMulticast(), address.isMulticast(), address.isUnspecified()};
}

struct ClassifyCase {
  const char* name;
  const char* text;
  Ranges expected;
};

void PrintTo(const ClassifyCase& row, std::ostream* out) { *out << row.name; }

class ClassifyIpTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyIpTest, FallsInExpectedRanges) {
  const ClassifyCase& row = GetParam();
  const std::optional<IpAddress> address = parseIp(row.text);
  ASSERT_TRUE(address.has_value()) << row.text;
  EXPECT_EQ(rangesOf(*address), row.expected) << row.text;
}

const ClassifyCase kClassifyCases[] = {
    {"V4Loopback", "127.0.0.1", {.loopback = true}},
    {"V4LoopbackWholeBlock", "127.255.10.1", {.loopback = true}},
    {"V6Loopback", "::1", {.loopback = true}},
    {"MappedLoopback", "::ffff:127.0.0.1", {.loopback = true}},
    {"V4CompatibleIsNotMapped", "::127.0.0.1", {}},
    {"Private10", "10.0.0.1", {.isPrivate = true}},
    {"Private172Low", "172.16.0.1", {.isPrivate = true}},
    {"Private172High", "172.31.255.255", {.isPrivate = true}},
    {"Public172Below", "172.15.255.255", {}},
    {"Public172Above", "172.32.0.1", {}},
    {"Private192", "192.168.1.1", {.isPrivate = true}},
    {"Public192169", "192.169.0.1", {}},
    {"MappedPrivate", "::ffff:10.1.2.3", {.isPrivate = true}},
    {"UniqueLocalFc", "fc00::1", {.isPrivate = true}},
    {"UniqueLocalFd", "fd12:3456::1", {.isPrivate = true}},
    {"PublicFe00", "fe00::1", {}},
    {"V4LinkLocal", "169.254.169.254", {.linkLocalUnicast = true}},
    {"V6LinkLocal", "fe80::1", {.linkLocalUnicast = true}},
    {"V6LinkLocalTop", "febf::1", {.linkLocalUnicast = true}},
    {"V6SiteLocalIsNotLinkLocal", "fec0::1", {}},
    {"V4LinkLocalMulticast", "224.0.0.251", {.linkLocalMulticast = true, .multicast = true}},
    {"V4Multicast", "224.0.1.1", {.multicast = true}},
    {"V4MulticastTop", "239.255.255.250", {.multicast = true}},
    {"V4AboveMulticast", "240.0.0.1", {}},
    {"V6LinkLocalMulticast", "ff02::1", {.linkLocalMulticast = true, .multicast = true}},
    {"V6LinkLocalMulticastAnyFlags", "ff12::1", {.linkLocalMulticast = true, .multicast = true}},
    {"V6SiteMulticast", "ff05::2", {.multicast = true}},
    {"V4Unspecified", "0.0.0.0", {.unspecified = true}},
    {"V6Unspecified", "::", {.unspecified = true}},
    {"MappedUnspecified", "::ffff:0.0.0.0", {.unspecified = true}},
    {"PublicV4", "8.8.8.8", {}},
    {"PublicV4BelowMulticast", "223.255.255.255", {}},
    {"PublicV6", "2001:4860:4860::8888", {}},
};

INSTANTIATE_TEST_SUITE_P(Table, ClassifyIpTest, ::testing::ValuesIn(kClassifyCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(IpAddressTest, V4TextAndMappedTextAreTheSameAddress) {
  const auto plain = parseIp("198.51.100.7");
  const auto mapped = parseIp("::ffff:198.51.100.7");
  ASSERT_TRUE(plain && mapped);
  EXPECT_EQ(*plain, *mapped);
  EXPECT_TRUE(plain->isV4());
  EXPECT_FALSE(parseIp("2001:db8::1")->isV4());
}

TEST(NumericHostTest, ReadsEveryNumericIpv4FormAsResolversDo) {
  const struct {
    const char* host;
    bool endsInNumber;
    std::optional<IpAddress> address;
  } cases[] = {
      {"127.0.0.1", true, v4(127, 0, 0, 1)},
      {"2130706433", true, v4(127, 0, 0, 1)},
      {"0177.0.0.1", true, v4(127, 0, 0, 1)},
      {"0x7f.0.0.1", true, v4(127, 0, 0, 1)},
      {"0X7F.1", true, v4(127, 0, 0, 1)},
      {"127.1", true, v4(127, 0, 0, 1)},
      {"10.1", true, v4(10, 0, 0, 1)},
      {"192.168.257", true, v4(192, 168, 1, 1)},
      {"10.0.0.1.", true, v4(10, 0, 0, 1)},
      {"0", true, v4(0, 0, 0, 0)},
      {"0x", true, v4(0, 0, 0, 0)},
      {"4294967295", true, v4(255, 255, 255, 255)},
      // Numbers out of range, too many parts, digits the base lacks, empty parts.
      {"4294967296", true, std::nullopt},
      {"256.0.0.1", true, std::nullopt},
      {"1.2.3.256", true, std::nullopt},
      {"1.2.65536", true, std::nullopt},
      {"1.2.3.4.5", true, std::nullopt},
      {"08.1.2.3", true, std::nullopt},
      {"1..2.3", true, std::nullopt},
      {"99999999999999999999", true, std::nullopt},
      // Names: the last label is not a number.
      {"example.org", false, std::nullopt},
      {"1.example.org", false, std::nullopt},
      {"example.0xg", false, std::nullopt},
      {"10.0.0.1a", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostEndsInNumber(c.host), c.endsInNumber);
    EXPECT_EQ(parseNumericIpv4Host(c.host), c.address);
  }
}

}  // namespace
}  // namespace tavrix
