// Arguments of bound web view functions, converted the way typed WebView2 hosts convert them, so
// that the page sees the same failures on every platform.
#include <limits>

#include "common/text.h"
#include "platform/webview.h"

namespace tavrix::platform {

namespace {

const char* typeName(const Json& value) {
  if (value.is_number_float()) return "a number with a fraction";
  return value.type_name();
}

std::unexpected<Error> wrongType(std::size_t index, const Json& value, const char* expected) {
  return fail(strf("argument %zu must be %s, not %s", index + 1, expected, typeName(value)));
}

// The argument at `index`; the caller has checked the count, but a short array reads as null.
const Json& argAt(const Json& args, std::size_t index) {
  static const Json null;
  return args.is_array() && index < args.size() ? args[index] : null;
}

}  // namespace

Result<void> expectArgCount(const Json& args, std::size_t count) {
  if (!args.is_array()) return fail("the arguments are not a list");
  if (args.size() != count) {
    return fail(
        strf("the function takes %zu argument%s, the page passed %zu", count, count == 1 ? "" : "s", args.size()));
  }
  return ok();
}

Result<std::int64_t> intArg(const Json& args, std::size_t index) {
  const Json& value = argAt(args, index);
  if (value.is_null()) return std::int64_t{0};
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
    return fail(strf("argument %zu is out of range for an integer", index + 1));
  }
  return wrongType(index, value, "an integer");
}

Result<std::string> stringArg(const Json& args, std::size_t index) {
  const Json& value = argAt(args, index);
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  return wrongType(index, value, "a string");
}

Result<bool> boolArg(const Json& args, std::size_t index) {
  const Json& value = argAt(args, index);
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  return wrongType(index, value, "a boolean");
}

Result<std::vector<std::string>> stringListArg(const Json& args, std::size_t index) {
  const Json& value = argAt(args, index);
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return wrongType(index, value, "a list of strings");
  std::vector<std::string> list;
  for (const Json& item : value) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string())
      return fail(strf("argument %zu must be a list of strings; it holds %s", index + 1, typeName(item)));
    list.push_back(item.get<std::string>());
  }
  return list;
}

}  // namespace tavrix::platform
