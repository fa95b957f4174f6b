#include "subscription/sub_url.h"
#include "subscription/subscription_test_data.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "profile/build_profile.h"

namespace tavrix {
namespace {

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUuidUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kLeft = "\xC2\xAB";   // «
const std::string kRight = "\xC2\xBB";  // »

using testing::serviceHost;
std::string altServiceHost() { return std::string(buildProfile().altServiceHost); }

// The download address the service gives a key.
std::string subFor(const std::string& key) { return "https://" + serviceHost() + "/sub/" + key; }

struct NormalizeCase {
  std::string name;
  std::string input;
  std::string expected;
};

void PrintTo(const NormalizeCase& row, std::ostream* out) { *out << row.name; }

class NormalizeSubUrlTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeSubUrlTest, GivesCanonicalAddress) {
  const NormalizeCase& row = GetParam();
  EXPECT_EQ(NormalizeSubURL(row.input), row.expected) << "input: " << row.input;
}

std::vector<NormalizeCase> normalizeCases() {
  const std::string serviceLink = subFor("abc123");
  return {
      // Addresses are taken as they are, wherever they stand.
      {"HttpsAddress", serviceLink, serviceLink},
      {"HttpsOtherHost", "https://sub.example.org/s/k?x=1#n", "https://sub.example.org/s/k?x=1#n"},
      {"PlainHttpKeptForTheSafetyCheck", "http://sub.example.org/k", "http://sub.example.org/k"},
      {"UpperCaseSchemeKeptAsWritten", "HTTPS://Sub.Example.org/K", "HTTPS://Sub.Example.org/K"},
      {"SurroundingSpaces", " \t" + serviceLink + "\r\n", serviceLink},
      {"DoubleQuotes", "\"" + serviceLink + "\"", serviceLink},
      {"SingleQuotesInsideSpaces", "  '" + serviceLink + "'  ", serviceLink},
      {"AngleBrackets", "<" + serviceLink + ">", serviceLink},
      {"Guillemets", kLeft + serviceLink + kRight, serviceLink},
      {"Backquotes", "``" + serviceLink + "`", serviceLink},
      {"MixedWrappingRuns", "<\"" + kLeft + serviceLink + kRight + "'>", serviceLink},
      {"AddressInsideText", "Your key: " + serviceLink + " (valid 30 days)", serviceLink},
      {"AddressEndsAtGuillemet", "key " + kLeft + serviceLink + kRight + " thanks", serviceLink},
      {"AddressEndsAtVerticalTab", "key:\f" + serviceLink + "\vmore", serviceLink},
      {"AddressEndsAtQuote", "key=\"" + serviceLink + "\";", serviceLink},
      {"SchemeWithoutBody", "https://", ""},
      // A share link is its own key, and wins over an address in the same text.
      {"VlessLink", "vless://" + kUuid + "@h.example:443?security=reality&sni=a.example#Name",
       "vless://" + kUuid + "@h.example:443?security=reality&sni=a.example#Name"},
      {"VlessUpperCase", "VLESS://k@h.example:1", "VLESS://k@h.example:1"},
      {"VlessInsideText", "Import " + kLeft + "vless://k@h.example:443?x=1#n" + kRight + " now",
       "vless://k@h.example:443?x=1#n"},
      {"VlessBeforeAddress", serviceLink + " vless://k@h.example:1", "vless://k@h.example:1"},
      // Bare keys become service addresses.
      {"UuidLowerCase", kUuid, subFor(kUuid)},
      {"UuidUpperCaseKept", kUuidUpper, subFor(kUuidUpper)},
      {"UuidInsideText", "id=" + kUuid + ";", subFor(kUuid)},
      {"UuidQuoted", kLeft + kUuid + kRight, subFor(kUuid)},
      {"SubPrefix", "sub_abc123", subFor("abc123")},
      {"SubVlessPrefix", "sub_vless_abc123", subFor("abc123")},
      {"SubPrefixIsCaseSensitive", "SUB_abc123", subFor("SUB_abc123")},
      {"HexId", "0f8fad5bd9cb469fa16570867728950e", subFor(kUuid)},
      {"HexIdLetterCaseKept", "0F8FAD5Bd9cb469fa16570867728950E", subFor("0F8FAD5B-d9cb-469f-a165-70867728950E")},
      {"HexIdAfterSubVlessPrefix", "sub_vless_0f8fad5bd9cb469fa16570867728950e", subFor(kUuid)},
      {"HexId31IsPlainToken", "0f8fad5bd9cb469fa16570867728950", subFor("0f8fad5bd9cb469fa16570867728950")},
      // Deep links carry the key in "url" or "key".
      {"DeepLinkUrl", "tavrix://import?url=https%3A%2F%2F" + serviceHost() + "%2Fsub%2Fabc123", serviceLink},
      {"DeepLinkUpperCaseScheme", "TAVRIX://import?url=https%3A%2F%2Fsub.example.org%2Fk", "https://sub.example.org/k"},
      {"DeepLinkKeyUuid", "tavrix://import?key=" + kUuid, subFor(kUuid)},
      {"DeepLinkKeyToken", "tavrix://import?key=sub_abc123", subFor("abc123")},
      {"DeepLinkKeyPlusIsSpace", "tavrix://import?key=abc+123", ""},
      {"DeepLinkUrlPreferredOverKey", "tavrix://import?key=abc123&url=https%3A%2F%2Fsub.example.org%2Fk",
       "https://sub.example.org/k"},
      {"DeepLinkEmptyUrlFallsBackToKey", "tavrix://import?url=&key=abc123", subFor("abc123")},
      {"DeepLinkWithoutKey", "tavrix://import?foo=bar", ""},
      {"DeepLinkMalformedValue", "tavrix://import?url=%zz", ""},
      // Service host names without a scheme.
      {"ServiceHostWithoutScheme", serviceHost() + "/sub/abc123", serviceLink},
      {"AltServiceHostWithoutScheme", altServiceHost() + "/sub/abc123", "https://" + altServiceHost() + "/sub/abc123"},
      // Anything else short and without separators is an opaque key.
      {"PlainToken", "abc", subFor("abc")},
      {"TokenTooShort", "ab", ""},
      {"TokenLongest", std::string(128, 'k'), subFor(std::string(128, 'k'))},
      {"TokenTooLong", std::string(129, 'k'), ""},
      {"TokenWithSlash", "abc/def", ""},
      {"TokenWithBackslash", "abc\\def", ""},
      {"TokenWithSpace", "abc def", ""},
      {"OtherScheme", "ftp://files.example/key", ""},
      {"OtherSchemeCarryingUuid", "ftp://files.example/" + kUuid, subFor(kUuid)},
      {"Empty", "", ""},
      {"OnlySpaces", " \t\r\n", ""},
      {"OnlyWrappingMarks", "\"" + kLeft + "`'" + kRight + "<>", ""},
      // Keys that would change or break the address they are put into.
      {"TokenWithControlBytes", "\xff\x01\xff", ""},
      {"TokenWithNonAscii", "ключ123", ""},
      {"TokenWithQuery", "abc?redirect=x", ""},
      {"TokenWithFragment", "abc#x", ""},
      {"TokenWithPercentEscape", "abc%2F..%2Fadmin", ""},
      {"TokenWithAt", "abc@evil.example", ""},
      {"TokenOfDotsOnly", "...", ""},
      {"TokenWithDotsAndLetters", "a.b-c_d~e=", subFor("a.b-c_d~e=")},
      {"ServiceHostWithPort", serviceHost() + ":443/sub/abc123", "https://" + serviceHost() + ":443/sub/abc123"},
      {"ServiceHostAlone", serviceHost(), "https://" + serviceHost()},
      {"ServiceHostAsUserinfo", serviceHost() + "@evil.example/sub/abc", ""},
      {"ServiceHostAsPortTrick", serviceHost() + ":x@evil.example/sub/abc", ""},
      {"ServiceHostPrefixOfOtherHost", serviceHost() + ".evil.example/sub/abc", ""},
      {"ServiceHostPrefixWithoutPath", serviceHost() + ".evil.example", subFor(serviceHost() + ".evil.example")},
      {"ServiceHostWithControlByte", serviceHost() + "/sub/\x01x", ""},
      {"CredentialsInAddressKeptForTheSafetyCheck", "https://u:p@sub.example.org/k", "https://u:p@sub.example.org/k"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, NormalizeSubUrlTest, ::testing::ValuesIn(normalizeCases()),
                         [](const auto& tested) { return tested.param.name; });

struct SafetyCase {
  std::string name;
  std::string url;
  bool safe;
};

void PrintTo(const SafetyCase& row, std::ostream* out) { *out << row.name; }

class SafeSubscriptionUrlTest : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(SafeSubscriptionUrlTest, JudgesAddress) {
  const SafetyCase& row = GetParam();
  EXPECT_EQ(isSafeSubscriptionURL(row.url), row.safe) << "url: " << row.url;
}

std::vector<SafetyCase> safetyCases() {
  return {
      // Accepted.
      {"ServiceAddress", subFor(kUuid), true},
      {"OtherPublicHost", "https://sub.example.org/s/k?x=1", true},
      {"PublicHostWithPort", "https://Sub.Example.ORG:8443/k", true},
      {"PublicV4", "https://8.8.8.8/sub/k", true},
      {"PublicV4NextToPrivateBlock", "https://172.32.0.1/k", true},
      {"PublicV6", "https://[2001:4860:4860::8888]/k", true},
      {"VlessShareLink", "vless://k@10.0.0.1:443", true},
      {"VmessShareLink", "vmess://eyJhZGQiOiJ4In0=", true},
      {"TrojanShareLink", "trojan://pw@h.example:443", true},
      {"ShadowsocksShareLink", "ss://", true},
      // Wrong form.
      {"Empty", "", false},
      {"PlainHttp", "http://sub.example.org/k", false},
      {"OtherScheme", "ftp://sub.example.org/k", false},
      {"NoScheme", "sub.example.org/k", false},
      {"Unparsable", "https://sub.example.org/a b", false},
      {"UserAndPassword", "https://user:secret@sub.example.org/k", false},
      {"HostDisguisedAsUserinfo", "https://" + serviceHost() + "@evil.example/k", false},
      {"EmptyHost", "https:///sub/k", false},
      {"PortWithoutHost", "https://:443/sub/k", false},
      {"OpaqueWithoutHost", "https:sub.example.org/k", false},
      // This machine, the local network and metadata services.
      {"Localhost", "https://localhost/k", false},
      {"LocalhostUpperCaseWithPort", "https://LOCALHOST:8443/k", false},
      {"Loopback", "https://127.0.0.1/k", false},
      {"LoopbackBlock", "https://127.8.9.10/k", false},
      {"V6Loopback", "https://[::1]/k", false},
      {"V6LoopbackWithZone", "https://[::1%25lo]/k", false},
      {"MappedLoopback", "https://[::ffff:127.0.0.1]/k", false},
      {"Private10", "https://10.0.0.1/k", false},
      {"Private192", "https://192.168.1.20/k", false},
      {"Private172", "https://172.16.5.4/k", false},
      {"Private172Top", "https://172.31.255.1/k", false},
      {"MappedPrivate", "https://[::ffff:192.168.0.1]/k", false},
      {"UniqueLocalV6", "https://[fd00::1]/k", false},
      {"MetadataAddress", "https://169.254.169.254/latest/meta-data", false},
      {"LinkLocalV4", "https://169.254.1.1/k", false},
      {"LinkLocalV6", "https://[fe80::1]/k", false},
      {"LinkLocalV6WithZone", "https://[fe80::1%25eth0]/k", false},
      {"MetadataName", "https://metadata.google.internal/k", false},
      {"MetadataInName", "https://metadata.example.com/k", false},
      {"InternalInName", "https://internal-api.example.com/k", false},
      {"InternalSuffix", "https://host.corp.internal/k", false},
      {"LocalSuffix", "https://printer.local/k", false},
      {"LanSuffix", "https://router.lan/k", false},
      {"UnspecifiedV4", "https://0.0.0.0/k", false},
      {"UnspecifiedV6", "https://[::]/k", false},
      {"LinkLocalMulticast", "https://224.0.0.1/k", false},
      {"Multicast", "https://239.1.2.3/k", false},
      {"V6Multicast", "https://[ff05::1]/k", false},
      // Numeric forms of an address that resolvers read as IPv4, and the name with its root dot.
      {"LoopbackAsOneNumber", "https://2130706433/k", false},
      {"LoopbackInOctal", "https://0177.0.0.1/k", false},
      {"LoopbackInHex", "https://0x7f.0.0.1/k", false},
      {"LoopbackAsTwoNumbers", "https://127.1/k", false},
      {"PrivateAsTwoNumbers", "https://10.1/k", false},
      {"PrivateAsThreeNumbers", "https://192.168.257/k", false},
      {"PrivateWithRootDot", "https://10.0.0.1./k", false},
      {"LocalhostWithRootDot", "https://localhost./k", false},
      {"NumberOutOfRange", "https://4294967296/k", false},
      {"OctalDigitOutOfRange", "https://0189.1.2.3/k", false},
      {"PublicAsOneNumber", "https://134744072/k", true},  // 8.8.8.8
      {"PublicInHex", "https://0x8.0x8.0x8.0x8/k", true},
      {"NameWithDigitsInside", "https://1.example.org/k", true},
      {"NameEndingInHexLetters", "https://cafe.example.0xg/k", true},
  };
}

TEST(SubscriptionRedirectTest, EveryHopMustBeAPublicHttpsAddress) {
  const struct {
    std::string target;
    std::string refusal;  // "" when the hop is allowed
  } cases[] = {
      {"https://" + serviceHost() + "/sub/other", ""},
      {"https://mirror.example.org/sub/k", ""},
      {"http://mirror.example.org/sub/k", "[SEC-03] blocked non-HTTPS redirect"},
      {"https://127.0.0.1:8443/sub/k", "[SEC-03] blocked redirect to a local or private address"},
      {"https://2130706433/sub/k", "[SEC-03] blocked redirect to a local or private address"},
      {"https://0177.0.0.1/sub/k", "[SEC-03] blocked redirect to a local or private address"},
      {"https://10.1/sub/k", "[SEC-03] blocked redirect to a local or private address"},
      {"https://169.254.169.254/latest", "[SEC-03] blocked redirect to a local or private address"},
      {"vless://k@8.8.8.8:443", "[SEC-03] blocked non-HTTPS redirect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Result<void> vetted = vetSubscriptionRedirect(c.target);
    if (c.refusal.empty()) {
      EXPECT_TRUE(vetted.has_value()) << vetted.error().message;
    } else {
      ASSERT_FALSE(vetted.has_value());
      EXPECT_EQ(vetted.error().message, c.refusal);
    }
  }
}

struct UserIdCase {
  std::string name;
  std::string key;
  std::string expected;
};

void PrintTo(const UserIdCase& row, std::ostream* out) { *out << row.name; }

class ExtractUserUuidTest : public ::testing::TestWithParam<UserIdCase> {};

TEST_P(ExtractUserUuidTest, FindsTheUserId) { EXPECT_EQ(extractUserUuid(GetParam().key), GetParam().expected); }

std::vector<UserIdCase> userIdCases() {
  return {
      {"BareUuid", "  " + kUuid + "\n", kUuid},
      {"SubVlessPrefix", "sub_vless_" + kUuid, kUuid},
      {"SubPrefixHexId", "sub_0f8fad5bd9cb469fa16570867728950e", kUuid},
      {"ShareLink", "vless://" + kUuid + "@h.example:443?security=reality#n", kUuid},
      {"ShareLinkWithOtherUser", "vless://someone@h.example:443", "someone"},
      {"ServiceAddressNeverGivesAnId", subFor(kUuid), ""},
      {"JsonAddressNeverGivesAnId", "https://" + serviceHost() + "/json/" + kUuid, ""},
      {"PlainToken", "abc123", ""},
      {"Empty", "", ""},
      {"HexId31", "0f8fad5bd9cb469fa16570867728950", ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, ExtractUserUuidTest, ::testing::ValuesIn(userIdCases()),
                         [](const auto& tested) { return tested.param.name; });

TEST(NormalizeSubKeyTest, TellsWhichFormTheKeyHad) {
  struct Case {
    std::string input;
    SubKeyForm form;
  } cases[] = {
      {"vless://k@h.example:1", SubKeyForm::ShareLink},
      {"see https://sub.example.org/k", SubKeyForm::Address},
      {kUuid, SubKeyForm::UserId},
      {"sub_abc123", SubKeyForm::UserId},
      {serviceHost() + "/sub/abc", SubKeyForm::ServiceAddress},
      {"ab", SubKeyForm::None},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeSubKey(c.input).form, c.form) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Table, SafeSubscriptionUrlTest, ::testing::ValuesIn(safetyCases()),
                         [](const auto& tested) { return tested.param.name; });

}  // namespace
}  // namespace tavrix
