#pragma once
// Documents a hostile service or page sends to exhaust the stack of whatever copies, compares or
// writes a parsed tree: brackets nested far deeper than any real document.
#include <cstddef>
#include <string>

namespace tavrix::testing {

// The nesting depth of the attack as it was seen: 200,000 levels, 400 KB of text.
inline constexpr std::size_t kHostileJsonDepth = 200000;

// `depth` arrays (or, with open '{', objects under the key "a") each holding the next one.
inline std::string deeplyNestedJson(std::size_t depth = kHostileJsonDepth, char open = '[') {
  const std::string opening = open == '{' ? std::string(R"({"a":)") : std::string("[");
  const char closing = open == '{' ? '}' : ']';
  std::string text;
  text.reserve(depth * (opening.size() + 1) + 4);
  for (std::size_t i = 0; i < depth; ++i) text += opening;
  text += open == '{' ? "1" : "";
  text.append(depth, closing);
  return text;
}

}  // namespace tavrix::testing
