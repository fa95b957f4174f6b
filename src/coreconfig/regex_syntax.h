#pragma once
// Whether a text compiles as a regular expression of the proxy core. The core matches "regexp:"
// domain entries with Go's regexp package: RE2 syntax with its Perl extensions, so no
// backreferences and no lookaround, and repetition counts of at most 1000 (nested counted
// repetitions multiply). One pattern the core cannot compile makes it refuse the whole document,
// so the client checks each pattern before it writes it. ECMAScript's syntax (std::regex) differs
// from RE2's in both directions and cannot be the judge.
//
// Where the core's Go version decides (the "(?<name>" spelling of a named group is new in Go
// 1.22), the check takes the older, narrower reading: a pattern it accepts compiles everywhere.
// Go's limits on the compiled size and nesting height of enormous patterns are not modelled.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

// nullopt when `pattern` is a valid Go regular expression; otherwise what is wrong with it, in
// Go's words ("missing closing )", "invalid escape sequence: \1", ...).
std::optional<std::string> goRegexpSyntaxError(std::string_view pattern);

}  // namespace tavrix
