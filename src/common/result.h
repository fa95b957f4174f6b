#pragma once
// Operations return a value or an error; no exception crosses an operation.
#include <expected>
#include <string>
#include <utility>

namespace tavrix {

struct Error {
  std::string message;
  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Result<void> success value: `return ok();`
inline Result<void> ok() { return {}; }

}  // namespace tavrix
