#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tavrix::platform {
namespace {

struct SplitCase {
  const char* commandLine;
  std::vector<std::string> args;
};

// Each row: the text as it would appear on a Windows command line, and the arguments a program
// receives from CommandLineToArgvW.
const SplitCase kSplitCases[] = {
    {"", {}},
    {" \t  ", {}},
    {"a b\t c", {"a", "b", "c"}},
    {"  leading and trailing  ", {"leading", "and", "trailing"}},
    {"a\nb", {"a\nb"}},  // only space and tab separate
    {R"("a b" c)", {"a b", "c"}},
    {R"(a"b c"d)", {"ab cd"}},
    {R"("")", {""}},
    {R"(a "" b)", {"a", "", "b"}},
    {R"("unterminated quote)", {"unterminated quote"}},
    // Backslashes not in front of a quote are plain characters.
    {R"(C:\Program\ Files\x)", {R"(C:\Program\)", R"(Files\x)"}},
    {R"(a\\b)", {R"(a\\b)"}},
    {R"(trailing\)", {R"(trailing\)"}},
    // 2n backslashes + quote: n backslashes, and the quote opens or closes.
    {R"("C:\Program Files\X\\" next)", {R"(C:\Program Files\X\)", "next"}},
    {R"(a\\"b c")", {R"(a\b c)"}},
    {R"(a\\\\"b")", {R"(a\\b)"}},
    // 2n+1 backslashes + quote: n backslashes and a literal quote.
    {R"(a\"b)", {R"(a"b)"}},
    {R"(a\\\"b)", {R"(a\"b)"}},
    {R"("hello\"there")", {R"(hello"there)"}},
    {R"(\"a b\")", {R"("a)", R"(b")"}},
    // Inside quotes, "" is a literal quote that also ends the quoted part.
    {R"("a""b")", {R"(a"b)"}},
    {R"("a""b c")", {R"(a"b)", "c"}},
    {R"("""a""")", {R"("a")"}},
    {R"(a"""b c")", {R"(a"b)", "c"}},
    {R"("""")", {R"(")"}},
    // What an elevation relaunch passes along.
    {R"("--elevated" "tavrix://import?u=\"x y\"&t=1")", {"--elevated", R"(tavrix://import?u="x y"&t=1)"}},
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << "[" << c.commandLine << "]"; }

class SplitWindowsCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWindowsCommandLineTest, FollowsCommandLineToArgvW) {
  EXPECT_EQ(splitWindowsCommandLine(GetParam().commandLine), GetParam().args) << "command line: " << GetParam().commandLine;
}

INSTANTIATE_TEST_SUITE_P(Table, SplitWindowsCommandLineTest, ::testing::ValuesIn(kSplitCases));

}  // namespace
}  // namespace tavrix::platform
