#include "common/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tavrix {
namespace {

// What a parsed URL is expected to hold, including the derived host name and port.
struct Parts {
  std::string scheme{};
  std::string user{};
  std::string host{};
  std::string hostname{};
  std::string port{};
  std::string path{};
  std::string rawQuery{};
  std::string fragment{};
  std::string opaque{};
  bool operator==(const Parts&) const = default;
};

void PrintTo(const Parts& p, std::ostream* out) {
  *out << "{scheme=\"" << p.scheme << "\" user=\"" << p.user << "\" host=\"" << p.host << "\" hostname=\""
       << p.hostname << "\" port=\"" << p.port << "\" path=\"" << p.path << "\" rawQuery=\"" << p.rawQuery
       << "\" fragment=\"" << p.fragment << "\" opaque=\"" << p.opaque << "\"}";
}

Parts partsOf(const Url& url) {
  return {url.scheme, url.user, url.host, url.hostname(), url.port(), url.path, url.rawQuery, url.fragment, url.opaque};
}

struct ParseCase {
  const char* name;
  const char* text;
  Parts expected;
};

void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }

class ParseUrlTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrlTest, SplitsIntoParts) {
  const ParseCase& row = GetParam();
  const Result<Url> url = parseUrl(row.text);
  ASSERT_TRUE(url.has_value()) << row.text << ": " << url.error().message;
  EXPECT_EQ(partsOf(*url), row.expected) << row.text;
}

const ParseCase kParseCases[] = {
    {"Simple", "https://app.example/sub/abc",
     {.scheme = "https", .host = "app.example", .hostname = "app.example", .path = "/sub/abc"}},
    {"AllParts", "HTTPS://User@Host.Example:8443/a/b?x=1&y=2#top",
     {.scheme = "https", .user = "User", .host = "Host.Example:8443", .hostname = "Host.Example", .port = "8443",
      .path = "/a/b", .rawQuery = "x=1&y=2", .fragment = "top"}},
    {"UserAndPasswordKeptRaw", "https://user:pa%20ss@host.example/",
     {.scheme = "https", .user = "user:pa%20ss", .host = "host.example", .hostname = "host.example", .path = "/"}},
    {"HostIsAfterLastAt", "https://app.example@evil.example/x",
     {.scheme = "https", .user = "app.example", .host = "evil.example", .hostname = "evil.example", .path = "/x"}},
    {"AtInsideUserinfo", "https://a@b@c.example/",
     {.scheme = "https", .user = "a@b", .host = "c.example", .hostname = "c.example", .path = "/"}},
    {"V6WithPort", "https://[::1]:443/x",
     {.scheme = "https", .host = "[::1]:443", .hostname = "::1", .port = "443", .path = "/x"}},
    {"V6WithoutPort", "https://[2001:db8::1]/",
     {.scheme = "https", .host = "[2001:db8::1]", .hostname = "2001:db8::1", .path = "/"}},
    {"V4MappedLiteral", "https://[::ffff:127.0.0.1]/",
     {.scheme = "https", .host = "[::ffff:127.0.0.1]", .hostname = "::ffff:127.0.0.1", .path = "/"}},
    {"V6Zone", "http://[fe80::1%25en0]:8080/",
     {.scheme = "http", .host = "[fe80::1%en0]:8080", .hostname = "fe80::1%en0", .port = "8080", .path = "/"}},
    {"EmptyPort", "https://h.example:/",
     {.scheme = "https", .host = "h.example:", .hostname = "h.example", .path = "/"}},
    {"NoPath", "https://h.example", {.scheme = "https", .host = "h.example", .hostname = "h.example"}},
    {"PathDecoded", "https://h.example/a%20b%2Fc+d",
     {.scheme = "https", .host = "h.example", .hostname = "h.example", .path = "/a b/c+d"}},
    {"QueryKeptRaw", "https://h.example/p?url=a%20b&bad=%zz",
     {.scheme = "https", .host = "h.example", .hostname = "h.example", .path = "/p", .rawQuery = "url=a%20b&bad=%zz"}},
    {"QuestionMarkInsideFragment", "https://h.example/p#a?b",
     {.scheme = "https", .host = "h.example", .hostname = "h.example", .path = "/p", .fragment = "a?b"}},
    {"FragmentDecoded", "https://h.example/#x%41",
     {.scheme = "https", .host = "h.example", .hostname = "h.example", .path = "/", .fragment = "xA"}},
    {"NonAsciiHostEscape", "https://%C3%A9.example/",
     {.scheme = "https", .host = "\xC3\xA9.example", .hostname = "\xC3\xA9.example", .path = "/"}},
    {"DeepLink", "tavrix://import?url=https%3A%2F%2Fh.example",
     {.scheme = "tavrix", .host = "import", .hostname = "import", .rawQuery = "url=https%3A%2F%2Fh.example"}},
    {"EmptyAuthority", "https:///sub/x", {.scheme = "https", .path = "/sub/x"}},
    {"PathWithoutAuthority", "https:/sub/x", {.scheme = "https", .path = "/sub/x"}},
    {"Opaque", "mailto:a@b.example?subject=x", {.scheme = "mailto", .rawQuery = "subject=x", .opaque = "a@b.example"}},
    {"SchemeCharacters", "git+ssh.v-2://h.example/",
     {.scheme = "git+ssh.v-2", .host = "h.example", .hostname = "h.example", .path = "/"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseUrlTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

struct RejectCase {
  const char* name;
  const char* text;
};

void PrintTo(const RejectCase& row, std::ostream* out) { *out << row.name; }

class RejectUrlTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectUrlTest, Fails) {
  const RejectCase& row = GetParam();
  const Result<Url> url = parseUrl(row.text);
  EXPECT_FALSE(url.has_value()) << row.text << " parsed with host \"" << (url ? url->host : "") << "\"";
  if (!url) {
    EXPECT_FALSE(url.error().message.empty());
  }
}

const RejectCase kRejectCases[] = {
    {"Empty", ""},
    {"SpaceInPath", "https://h.example/a b"},
    {"SpaceInHost", "https://h .example/"},
    {"Tab", "https://h.example/\tx"},
    {"LineFeed", "https://h.example/\nx"},
    {"Delete", "https://h.example/\x7f"},
    {"NoScheme", "app.example/sub/abc"},
    {"EmptyScheme", "://h.example/"},
    {"SchemeStartsWithDigit", "1https://h.example/"},
    {"SchemeWithUnderscore", "ht_tp://h.example/"},
    {"PortWithLetter", "https://h.example:80x/"},
    {"PortAfterBracketWithLetter", "https://[::1]:x/"},
    {"TextAfterBracket", "https://[::1]x/"},
    {"BadEscapeInPath", "https://h.example/%zz"},
    {"TruncatedEscapeInPath", "https://h.example/a%4"},
    {"BadEscapeInFragment", "https://h.example/#%g1"},
    {"AsciiEscapeInHost", "https://h%41.example/"},
    {"BadEscapeInHost", "https://h%.example/"},
    {"InvalidHostCharacter", "https://a^b.example/"},
    {"MissingClosingBracket", "https://[::1/"},
    {"V4InBrackets", "https://[127.0.0.1]/"},
    {"NameInBrackets", "https://[localhost]/"},
    {"BrokenV6InBrackets", "https://[1::2::3]/"},
    {"EmptyZone", "https://[fe80::1%25]/"},
    {"BracketInsideHost", "https://a[::1]/"},
    {"InvalidUserinfoCharacter", "https://u{ser@h.example/"},
    {"BadEscapeInUserinfo", "https://u%zz@h.example/"},
    {"SpaceInQuery", "https://h.example/p?q=a b"},
    {"SpaceInFragment", "https://h.example/p#a b"},
};

INSTANTIATE_TEST_SUITE_P(Table, RejectUrlTest, ::testing::ValuesIn(kRejectCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

// Share links: plain spaces are read in the query and the fragment, nowhere else.
TEST(ParseUrlSpacesTest, QueryAndFragmentMayHoldSpacesWhenAllowed) {
  const Result<Url> url = parseUrl("vless://id@h.example:443/p?alpn=h2, http/1.1&extra={\"a\": 1}#My server ?x",
                                   UrlSpaces::InQueryAndFragment);
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(url->hostname(), "h.example");
  EXPECT_EQ(url->path, "/p");
  EXPECT_EQ(url->rawQuery, "alpn=h2, http/1.1&extra={\"a\": 1}");
  EXPECT_EQ(url->fragment, "My server ?x");

  const char* const refused[] = {
      "vless://id@h .example:443/?a=b", "vless://i d@h.example:443/?a=b", "vless://id@h.example:443/a b?c=d",
      "vless: //id@h.example:443/",     "vless://id@h.example:443/?a=\tb", "vless://id@h.example:443/#a\x7f",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parseUrl(text, UrlSpaces::InQueryAndFragment).has_value()) << text;
  }
}

struct QueryCase {
  const char* name;
  const char* rawQuery;
  const char* key;
  const char* expected;
};

void PrintTo(const QueryCase& row, std::ostream* out) { *out << row.name; }

class QueryValueTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryValueTest, FindsFirstDecodedValue) {
  const QueryCase& row = GetParam();
  EXPECT_EQ(queryValue(row.rawQuery, row.key), row.expected) << row.rawQuery;
}

const QueryCase kQueryCases[] = {
    {"Single", "url=abc", "url", "abc"},
    {"FirstOfMany", "a=1&url=x&url=y", "url", "x"},
    {"PlusIsSpace", "q=a+b", "q", "a b"},
    {"PercentDecoded", "url=https%3A%2F%2Fh.example%2Fp%3Fx%3D1", "url", "https://h.example/p?x=1"},
    {"EncodedPlusStaysPlus", "q=a%2Bb", "q", "a+b"},
    {"KeyDecoded", "u%72l=v", "url", "v"},
    {"ValueKeepsEquals", "url=a=b", "url", "a=b"},
    {"KeyWithoutValue", "url&key=k", "url", ""},
    {"EmptyValue", "url=&key=k", "url", ""},
    {"Missing", "a=1&b=2", "url", ""},
    {"EmptyQuery", "", "url", ""},
    {"EmptyPairsSkipped", "&&url=v&", "url", "v"},
    {"MalformedValueSkipped", "url=%zz&url=ok", "url", "ok"},
    {"MalformedKeySkipped", "%zz=1&url=ok", "url", "ok"},
    {"SemicolonPairSkipped", "url=a;b&url=c", "url", "c"},
    {"SemicolonIsNotSeparator", "x=1;url=a", "url", ""},
    {"KeyIsCaseSensitive", "URL=a", "url", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, QueryValueTest, ::testing::ValuesIn(kQueryCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

struct DecodeCase {
  const char* name;
  const char* text;
  const char* expected;
};

void PrintTo(const DecodeCase& row, std::ostream* out) { *out << row.name; }

class PercentDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, Decodes) {
  const DecodeCase& row = GetParam();
  EXPECT_EQ(percentDecode(row.text), row.expected) << row.text;
}

const DecodeCase kDecodeCases[] = {
    {"Plain", "abc", "abc"},
    {"Empty", "", ""},
    {"Space", "a%20b", "a b"},
    {"PlusKept", "a+b", "a+b"},
    {"MixedCaseHex", "%2f%2F", "//"},
    {"MultiByte", "%C2%AB", "\xC2\xAB"},
    {"MalformedKept", "%zz%41", "%zzA"},
    {"TruncatedKept", "a%4", "a%4"},
    {"TrailingPercentKept", "100%", "100%"},
};

INSTANTIATE_TEST_SUITE_P(Table, PercentDecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace tavrix
