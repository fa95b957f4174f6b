#pragma once
// Operations return a value or an error; no exception crosses an operation.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavrix {

// What kind of failure an error is, for the user's side: the page shows one sentence per kind
// (what happened, what to do); the message itself goes to the logs. Most errors are Other.
enum class ErrorKind {
  Other,
  Unreachable,    // the other side could not be reached (name lookup, connection refused, no route)
  TimedOut,       // the other side did not answer within the limit
  Refused,        // the service answered and refused (a 4xx status: an unknown or blocked key)
  ServiceFailed,  // the service answered with a failure of its own (a 5xx status)
  InvalidAnswer,  // an answer arrived that is not what was asked for (not HTTP, malformed, empty)
  TooLarge,       // the answer is larger than its limit
  Tls,            // the TLS handshake failed or the certificate was not accepted
  Cancelled,      // the caller cancelled the operation
};

// The kind's name as the pages know it ("unreachable", "timeout", ...; "" for Other).
std::string_view errorKindName(ErrorKind kind);

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(ErrorKind errorKind, std::string text) : message(std::move(text)), kind(errorKind) {}
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}

// Result<void> success value: `return ok();`
inline Result<void> ok() { return {}; }

}  // namespace tavrix
