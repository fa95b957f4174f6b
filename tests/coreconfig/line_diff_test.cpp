// The line diff the golden-document tests print when a document changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "line_diff.h"

namespace tavrix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LineDiffTest, ShowsChangedLinesWithContextOnly) {
  std::string before, after;
  for (int i = 1; i <= 40; ++i) {
    before += strf("line %d\n", i);
    if (i == 20) {
      after += "line twenty\n";
    } else if (i != 30) {
      after += strf("line %d\n", i);
    }
  }
  after += "appended\n";
  const std::string diff = testing::lineDiff(before, after);
  EXPECT_THAT(diff, HasSubstr("-    20 | line 20\n"));
  EXPECT_THAT(diff, HasSubstr("+    20 | line twenty\n"));
  EXPECT_THAT(diff, HasSubstr("-    30 | line 30\n"));
  EXPECT_THAT(diff, HasSubstr("+    40 | appended\n"));
  EXPECT_THAT(diff, ::testing::StartsWith("     18 | line 18\n")) << "two lines of context";
  EXPECT_THAT(diff, Not(HasSubstr("| line 10\n"))) << "unchanged lines far from a change are left out";
  EXPECT_EQ(testing::lineDiff(before, before), "");
}

TEST(LineDiffTest, LongDiffsAreCut) {
  std::string before, after;
  for (int i = 0; i < 500; ++i) {
    before += strf("a %d\n", i);
    after += strf("b %d\n", i);
  }
  const std::string diff = testing::lineDiff(before, after, 50);
  EXPECT_EQ(split(diff, '\n').size(), 52u) << "50 lines, the note and the final empty piece";
  EXPECT_THAT(diff, HasSubstr("... (diff cut)"));
}

}  // namespace
}  // namespace tavrix
