#include "common/json.h"

#include <limits>
#include <utility>

namespace tavrix {

namespace {

template <class J>
Result<J> parseAs(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

template <class J>
std::string dumpReplacingBadUtf8(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The member `key` when object is an object that has it and it is not null, else nullptr.
const Json* presentMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Integers come only from JSON integers (never from 1.0 or 1e3) that fit the target type.
template <class Int>
FieldRead readInteger(const Json& object, std::string_view key, Int& out) {
  const Json* value = presentMember(object, key);
  if (value == nullptr) return FieldRead::Absent;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (!std::in_range<Int>(v)) return FieldRead::WrongType;
    out = static_cast<Int>(v);
    return FieldRead::Ok;
  }
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (!std::in_range<Int>(v)) return FieldRead::WrongType;
    out = static_cast<Int>(v);
    return FieldRead::Ok;
  }
  return FieldRead::WrongType;
}

}  // namespace

Result<Json> parseJson(std::string_view text) { return parseAs<Json>(text); }

Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAs<OrderedJson>(text); }

std::string toPageJson(const Json& value) { return dumpReplacingBadUtf8(value, -1); }

std::string toIndentedJson(const OrderedJson& value) { return dumpReplacingBadUtf8(value, 2); }

std::string toIndentedJson(const Json& value) { return dumpReplacingBadUtf8(value, 2); }

FieldRead readField(const Json& object, std::string_view key, std::string& out) {
  const Json* value = presentMember(object, key);
  if (value == nullptr) return FieldRead::Absent;
  if (!value->is_string()) return FieldRead::WrongType;
  out = value->get<std::string>();
  return FieldRead::Ok;
}

FieldRead readField(const Json& object, std::string_view key, bool& out) {
  const Json* value = presentMember(object, key);
  if (value == nullptr) return FieldRead::Absent;
  if (!value->is_boolean()) return FieldRead::WrongType;
  out = value->get<bool>();
  return FieldRead::Ok;
}

FieldRead readField(const Json& object, std::string_view key, std::int64_t& out) {
  return readInteger(object, key, out);
}

FieldRead readField(const Json& object, std::string_view key, std::uint64_t& out) {
  return readInteger(object, key, out);
}

FieldRead readField(const Json& object, std::string_view key, int& out) { return readInteger(object, key, out); }

FieldRead readField(const Json& object, std::string_view key, std::vector<std::string>& out) {
  if (!object.is_object()) return FieldRead::Absent;
  const auto it = object.find(key);
  if (it == object.end()) return FieldRead::Absent;
  if (it->is_null()) {
    out.clear();
    return FieldRead::Ok;
  }
  if (!it->is_array()) return FieldRead::WrongType;
  std::vector<std::string> items;
  items.reserve(it->size());
  for (const Json& item : *it) {
    if (!item.is_string()) return FieldRead::WrongType;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return FieldRead::Ok;
}

}  // namespace tavrix
