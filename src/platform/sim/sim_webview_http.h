#pragma once
// The little HTTP/1.1 the web view bridge speaks: one request per connection (Connection: close),
// bounded in size and time, read from and written to a plain socket. Not for use outside
// src/platform/sim.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix::sim::webview {

using Clock = std::chrono::steady_clock;

struct HttpRequest {
  std::string method;   // "GET"
  std::string target;   // as written: "/TOKEN/events?after=3"
  std::string version;  // "HTTP/1.1"
  // Header names lower-cased, values trimmed, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of the header `lowerName`.
  std::vector<std::string_view> headerValues(std::string_view lowerName) const;
  // The path part of the target (before "?") and the raw query (after it, "" when none).
  std::string_view path() const;
  std::string_view rawQuery() const;
};

// Why a request could not be read. status 0: there is nobody to answer (the peer closed the
// connection, or the server is stopping); otherwise the status to answer with.
struct RequestFailure {
  int status = 0;
  std::string reason;
};

struct HttpLimits {
  std::size_t maxHeadBytes = 16 * 1024;        // request line and headers
  std::size_t maxBodyBytes = 4 * 1024 * 1024;  // a bound call's arguments (settings, routing groups)
};

// Parses the request line and headers (the text before the blank line, without it).
std::expected<HttpRequest, RequestFailure> parseRequestHead(std::string_view head);

// Reads one request from `fd` until `deadline`. Gives up at once when `stopFd` becomes readable.
std::expected<HttpRequest, RequestFailure> readRequest(int fd, int stopFd, const HttpLimits& limits,
                                                       Clock::time_point deadline);

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// The whole response text: status line, the fixed headers every answer carries, the body.
std::string formatResponse(const HttpResponse& response);
const char* statusText(int status);

// Writes the whole response until `deadline`; false when the peer went away or time ran out.
bool writeResponse(int fd, const HttpResponse& response, Clock::time_point deadline);

// Ends the connection so that the peer reads the whole response: our side stops sending, what
// the peer still sends is read and dropped for a short while, then the socket is closed.
void closeGracefully(int fd, std::chrono::milliseconds linger);

}  // namespace tavrix::sim::webview
