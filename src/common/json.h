#pragma once
// One JSON library for the whole program (nlohmann/json).
//  - Json: objects keep keys in ascending byte order; used for everything sent to the pages.
//  - OrderedJson: objects keep insertion order; used for files whose key order is fixed.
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

// Parses text; syntax errors become an Error with the parser's message.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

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
