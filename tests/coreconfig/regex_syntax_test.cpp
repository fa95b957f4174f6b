// The check of "regexp:" patterns against Go's regular-expression syntax, on the shared table of
// patterns with Go's own verdict (the core-process tests hold v2ray to the same table).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "coreconfig/regex_syntax.h"
#include "support/core_rule_cases.h"

namespace tavrix {
namespace {

using ::testing::HasSubstr;

TEST(GoRegexpSyntaxTest, VerdictOfEveryPatternOfTheTable) {
  for (const testing::CoreRuleValueCase& c : testing::kGoRegexpCases) {
    const auto error = goRegexpSyntaxError(c.value);
    EXPECT_EQ(!error.has_value(), c.valid) << "pattern " << c.value << ": " << error.value_or("valid");
  }
}

TEST(GoRegexpSyntaxTest, ErrorsSayWhatIsWrong) {
  struct Case {
    const char* pattern;
    const char* mentions;
  } cases[] = {
      {"(a", "missing closing )"},
      {"a)", "unexpected )"},
      {"[a-z", "missing closing ]"},
      {R"((a)\1)", R"(invalid escape sequence: \1)"},
      {"(?=x)", "invalid or unsupported Perl syntax"},
      {"*a", "missing argument to repetition operator"},
      {"x**", "invalid nested repetition operator"},
      {"a{1001}", "invalid repeat count"},
      {"[z-a]", "invalid character class range: z-a"},
      {R"(\p{Klingon})", R"(invalid character class range: \p{Klingon})"},
      {"abc\\", "trailing backslash"},
      {"(?P<>x)", "invalid named capture"},
      {"\xff", "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(goRegexpSyntaxError(c.pattern).value_or(""), HasSubstr(c.mentions)) << c.pattern;
  }
}

}  // namespace
}  // namespace tavrix
