#include "common/json.h"

#include "common/text.h"

#include <limits>
#include <string>
#include <utility>

namespace tavrix {

namespace {

constexpr const char* kDepthRefusalPrefix = "JSON nested deeper than ";

// Builds the tree as the library's own parser does, but stops at the first array or object that
// would open deeper than the bound: the library's copy, comparison and dump recurse once per
// level, so a tree deeper than that must never exist. The parser itself keeps its nesting on a
// heap stack, so the refusal comes before any recursive step.
template <class J>
class DepthBoundedBuilder {
 public:
  DepthBoundedBuilder(J& root, std::size_t maxDepth) : dom_(root, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    error_ = e.what();
    return dom_.parse_error(position, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (++depth_ <= maxDepth_) return true;
    error_ = strf("%s%zu levels: refused before reading it further", kDepthRefusalPrefix, maxDepth_);
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  std::string error_;
};

template <class J>
Result<J> parseAs(std::string_view text, std::size_t maxDepth) {
  J root;
  DepthBoundedBuilder<J> builder(root, maxDepth);
  bool parsed = false;
  try {
    parsed = J::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!parsed) return fail(builder.error().empty() ? std::string("JSON did not parse") : builder.error());
  return root;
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

Result<Json> parseJson(std::string_view text, std::size_t maxDepth) { return parseAs<Json>(text, maxDepth); }

Result<OrderedJson> parseOrderedJson(std::string_view text, std::size_t maxDepth) {
  return parseAs<OrderedJson>(text, maxDepth);
}

bool isJsonDepthRefusal(const Error& error) { return error.message.starts_with(kDepthRefusalPrefix); }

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
