#pragma once
// One JSON library for the whole program (nlohmann/json).
//  - Json: objects keep keys in ascending byte order; used for everything sent to the pages.
//  - OrderedJson: objects keep insertion order; used for files whose key order is fixed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tavrix {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects any document from outside may have. The library's
// copy, comparison and dump recurse once per level: a few thousand levels exhaust a thread's
// stack (20 KB of brackets on Windows' 1 MiB stacks), so deeper text is refused while it is read.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses text; syntax errors become an Error with the parser's message, and text nested deeper
// than maxDepth is refused (an Error naming the bound) before any tree that deep exists. Every
// document that comes from outside the program goes through these two.
Result<Json> parseJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);
Result<OrderedJson> parseOrderedJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);
// Whether a parse failed on the depth bound rather than on the text's syntax.
bool isJsonDepthRefusal(const Error& error);

// Compact text for the pages (keys in ascending byte order, UTF-8 kept, bad UTF-8 replaced).
std::string toPageJson(const Json& value);
// Two-space indented text for files.
std::string toIndentedJson(const OrderedJson& value);
std::string toIndentedJson(const Json& value);

// Strictly typed reads of one member, as a typed decoder would do them. Each returns:
//   Absent    - no such member, or it is null (the target is left as it is)
//   Ok        - decoded into the target
//   WrongType - present with another type or out of range (the target is left as it is)
enum class FieldRead { Absent, Ok, WrongType };
FieldRead readField(const Json& object, std::string_view key, std::string& out);
FieldRead readField(const Json& object, std::string_view key, bool& out);
FieldRead readField(const Json& object, std::string_view key, std::int64_t& out);
FieldRead readField(const Json& object, std::string_view key, std::uint64_t& out);
FieldRead readField(const Json& object, std::string_view key, int& out);
// null sets the list empty; anything but an array of strings is WrongType.
FieldRead readField(const Json& object, std::string_view key, std::vector<std::string>& out);

}  // namespace tavrix
