#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace tavrix {
namespace {

struct Form {
  Base64Alphabet alphabet;
  Base64Padding padding;
  const char* name;
};

constexpr Form kStd{Base64Alphabet::Standard, Base64Padding::Padded, "standard padded"};
constexpr Form kStdRaw{Base64Alphabet::Standard, Base64Padding::Raw, "standard raw"};
constexpr Form kUrl{Base64Alphabet::Url, Base64Padding::Padded, "url padded"};
constexpr Form kUrlRaw{Base64Alphabet::Url, Base64Padding::Raw, "url raw"};
constexpr Form kAllForms[] = {kStd, kStdRaw, kUrl, kUrlRaw};

std::string encode(std::string_view bytes, const Form& f) { return base64Encode(bytes, f.alphabet, f.padding); }
Result<std::string> decode(std::string_view text, const Form& f) { return base64Decode(text, f.alphabet, f.padding); }

// Bytes that cover every value, so every alphabet character shows up in the longer encodings.
std::string sampleBytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 113 + 7) & 0xff));
  return s;
}

std::size_t expectedLength(std::size_t n, Base64Padding padding) {
  return padding == Base64Padding::Padded ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3;
}

TEST(Base64, KnownEncodings) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8="},
      {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
      {"\xff\xff\xff", "////", "____"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.bytes, kStd), c.standard);
    EXPECT_EQ(encode(c.bytes, kUrl), c.url);
    std::string rawStd = c.standard, rawUrl = c.url;
    std::erase(rawStd, '=');
    std::erase(rawUrl, '=');
    EXPECT_EQ(encode(c.bytes, kStdRaw), rawStd);
    EXPECT_EQ(encode(c.bytes, kUrlRaw), rawUrl);
  }
}

TEST(Base64, RoundTripsEveryLengthInEveryForm) {
  for (const Form& f : kAllForms) {
    for (std::size_t n = 0; n <= 70; ++n) {
      const std::string bytes = sampleBytes(n);
      const std::string text = encode(bytes, f);
      ASSERT_EQ(text.size(), expectedLength(n, f.padding)) << f.name << " length " << n;
      const std::string foreign = f.alphabet == Base64Alphabet::Standard ? "-_" : "+/";
      ASSERT_EQ(text.find_first_of(foreign), std::string::npos) << f.name << ": " << text;
      if (f.padding == Base64Padding::Raw) {
        ASSERT_EQ(text.find('='), std::string::npos) << text;
      }
      const auto back = decode(text, f);
      ASSERT_TRUE(back.has_value()) << f.name << " length " << n << ": " << back.error().message;
      ASSERT_EQ(*back, bytes) << f.name << " length " << n;
    }
  }
}

TEST(Base64, LongerSamplesUseTheWholeAlphabet) {
  // Guards the round-trip test above: it only proves much if both special characters occur.
  const std::string standard = encode(sampleBytes(70), kStd);
  const std::string url = encode(sampleBytes(70), kUrl);
  EXPECT_NE(standard.find('+'), std::string::npos);
  EXPECT_NE(standard.find('/'), std::string::npos);
  EXPECT_NE(url.find('-'), std::string::npos);
  EXPECT_NE(url.find('_'), std::string::npos);
}

struct Malformed {
  Form form;
  std::string text;
  std::size_t badByte;
};

TEST(Base64, RejectsMalformedInputNamingTheByte) {
  const Malformed cases[] = {
      // Characters outside the alphabet, including whitespace and the other alphabet.
      {kStd, "Zm9v!A==", 4},
      {kStd, "Zm 9v", 2},
      {kStd, "Zm9v\n", 4},
      {kStd, "Zm9v\r\nZm9v", 4},
      {kStd, "Zm-v", 2},
      {kStd, "Zm_v", 2},
      {kUrl, "Zm+v", 2},
      {kUrl, "Zm/v", 2},
      {kStdRaw, "Zm\t9", 2},
      {kUrlRaw, "+w", 0},
      {kStd, std::string("Zm\0v", 4), 2},
      {kStd, "Zm\xc3\xa9", 2},
      // Padded forms: padding missing, short, misplaced or followed by more text.
      {kStd, "Z", 0},
      {kStd, "Zg", 0},
      {kStd, "Zm9vYg", 4},
      {kStd, "Zm8", 0},
      {kStd, "Zg=", 3},
      {kStd, "Zg=A", 3},
      {kStd, "Zm9v=", 4},
      {kStd, "Z===", 1},
      {kStd, "=", 0},
      {kStd, "Zm8==", 4},
      {kStd, "Zg==Zg==", 4},
      {kStd, "Zm8=A", 4},
      {kUrl, "Zg", 0},
      {kUrl, "Zg=", 3},
      {kUrl, "Zm8==", 4},
      // Raw forms: no padding at all, and never a single dangling character.
      {kStdRaw, "Zg==", 2},
      {kStdRaw, "Zm8=", 3},
      {kStdRaw, "Z", 0},
      {kStdRaw, "Zm9vZ", 4},
      {kUrlRaw, "Zm8=", 3},
      {kUrlRaw, "Zm9vZ", 4},
  };
  for (const Malformed& c : cases) {
    const auto r = decode(c.text, c.form);
    ASSERT_FALSE(r.has_value()) << c.form.name << " accepted \"" << c.text << "\"";
    EXPECT_EQ(r.error().message, "illegal base64 data at input byte " + std::to_string(c.badByte))
        << c.form.name << " \"" << c.text << "\"";
  }
}

TEST(Base64, DecodesEveryPaddingShape) {
  struct Case {
    Form form;
    const char* text;
    const char* bytes;
  };
  const Case cases[] = {
      {kStd, "", ""},         {kStd, "Zg==", "f"},     {kStd, "Zm8=", "fo"},  {kStd, "Zm9vYmFy", "foobar"},
      {kStdRaw, "", ""},      {kStdRaw, "Zg", "f"},    {kStdRaw, "Zm8", "fo"}, {kUrl, "-_8=", "\xfb\xff"},
      {kUrlRaw, "-_8", "\xfb\xff"},
  };
  for (const Case& c : cases) {
    const auto r = decode(c.text, c.form);
    ASSERT_TRUE(r.has_value()) << c.form.name << " \"" << c.text << "\": " << r.error().message;
    EXPECT_EQ(*r, c.bytes) << c.form.name << " \"" << c.text << "\"";
  }
}

TEST(Base64, DefaultsAreStandardPadded) {
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64Decode("+/8=").value_or("<error>"), "\xfb\xff");
  EXPECT_FALSE(base64Decode("-_8=").has_value());
}

}  // namespace
}  // namespace tavrix
