#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"

namespace tavrix {
namespace {

TEST(Strf, FormatsShortAndLongOutput) {
  EXPECT_EQ(strf("%s=%d (%.2f)", "port", 10808, 1.5), "port=10808 (1.50)");
  EXPECT_EQ(strf("%s", ""), "");
  // Longer than any first-pass buffer: the second pass must produce all of it.
  const std::string longText(5000, 'z');
  const std::string out = strf("[%s|%05d]", longText.c_str(), 42);
  EXPECT_EQ(out, "[" + longText + "|00042]");
}

TEST(Strf, OutputExactlyAroundBufferSizes) {
  for (std::size_t n : {254u, 255u, 256u, 257u, 511u, 512u, 1023u}) {
    const std::string s(n, 'q');
    EXPECT_EQ(strf("%s", s.c_str()), s) << n;
  }
}

TEST(Trim, AsciiWhitespaceOnBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\n\r\v\fabc \t\n\r\v\f", "abc"},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII whitespace
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
    EXPECT_EQ(trimView(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(ToLowerAscii, OnlyAsciiLettersChange) {
  EXPECT_EQ(toLowerAscii("Hello WORLD-09_@[`"), "hello world-09_@[`");
  EXPECT_EQ(toLowerAscii("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
}

TEST(PrefixSuffix, StartsWithAndEndsWith) {
  EXPECT_TRUE(startsWith("vless://host", "vless://"));
  EXPECT_TRUE(startsWith("abc", ""));
  EXPECT_FALSE(startsWith("vl", "vless"));
  EXPECT_FALSE(startsWith("Vless://", "vless"));
  EXPECT_TRUE(endsWith("settings.json", ".json"));
  EXPECT_TRUE(endsWith("abc", ""));
  EXPECT_FALSE(endsWith("json", "settings.json"));
  EXPECT_FALSE(endsWith("a.JSON", ".json"));
}

TEST(CaseInsensitive, EqualsAndContains) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool aContainsB;
  };
  const Case cases[] = {
      {"Tavrix", "tAVRIX", true, true},
      {"", "", true, true},
      {"abc", "", false, true},
      {"", "a", false, false},
      {"abc", "abd", false, false},
      {"Hello World", "O w", false, true},
      {"Hello World", "WORLD", false, true},
      {"Hello World", "worlds", false, false},
      {"ab", "abc", false, false},
      {"[@]", "{`}", false, false},  // neighbours of the letter ranges are not letters
      {"\xc3\x89", "\xc3\xa9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequalsAscii(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(containsAscii(c.a, c.b), c.aContainsB) << c.a << " contains " << c.b;
  }
}

TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,c", ','), (V{"a", "b", "c"}));
  EXPECT_EQ(split("", ','), (V{""}));
  EXPECT_EQ(split(",", ','), (V{"", ""}));
  EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(split("no separator", ','), (V{"no separator"}));
}

TEST(Join, PutsTheSeparatorBetweenParts) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"one"}, ", "), "one");
  EXPECT_EQ(join({"a", "", "c"}, "::"), "a::::c");
  EXPECT_EQ(join(split("x|y|z", '|'), "|"), "x|y|z");
}

TEST(ReplaceFirst, OnlyTheFirstOccurrence) {
  struct Case {
    const char* s;
    const char* from;
    const char* to;
    const char* out;
  };
  const Case cases[] = {
      {"a-b-c", "-", "+", "a+b-c"},
      {"abc", "x", "y", "abc"},
      {"abcabc", "abc", "", "abc"},
      {"port=%PORT%", "%PORT%", "10808", "port=10808"},
      {"aaa", "aa", "b", "ba"},
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(replaceFirst(c.s, c.from, c.to), c.out) << c.s;
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(toHex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(toHex(""), "");
}

TEST(Utf8PathText, PathsAndTextsConvertBothWaysUnchanged) {
  for (const std::string text : {"C:\\Users\\Пользователь\\AppData\\Roaming\\TavrixVPN", "/tmp/logs/session_1.log", ""}) {
    const std::filesystem::path path = utf8Path(text);
    EXPECT_EQ(utf8Text(path), text);
    EXPECT_TRUE(path.u8string() == std::u8string(text.begin(), text.end())) << text;
  }
}

}  // namespace
}  // namespace tavrix
