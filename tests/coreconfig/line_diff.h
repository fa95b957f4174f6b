#pragma once
// A readable line diff of two texts for test failures: "-" lines only in the first, "+" lines
// only in the second, with two lines of context and at most `maxLines` lines in all.
#include <string>

namespace tavrix::testing {

std::string lineDiff(const std::string& before, const std::string& after, int maxLines = 120);

}  // namespace tavrix::testing
