// One HTTP/1.1 request in, one response out, with hard limits on size and time: the bridge is
// reachable by every local process, so nothing a peer sends may hold a thread or memory for long.
#include "platform/sim/sim_webview_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "common/text.h"

namespace tavrix::sim::webview {

namespace {

// The four bytes can be split across two receives, so readRequest steps back three bytes before
// each search for them.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Gives the error side of std::expected without naming the value type, so parsers with different
// results can all end with `return refuse(...)`.
std::unexpected<RequestFailure> refuse(int status, std::string reason) {
  return std::unexpected(RequestFailure{status, std::move(reason)});
}

bool isTokenChar(char c) {
  // char may be signed, and std::isalnum is undefined for negative values, so bytes from 0x80 up
  // must be cast first.
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Header values may hold tabs and spaces but no other control characters.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// The lines are views into `head` and live only as long as its storage. The list is never empty:
// "" gives one empty line, which is why parseRequestHead may take front() unchecked. "A\r\n" gives
// "A" and then an empty line.
std::vector<std::string_view> headLines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= head.size()) {
    const std::size_t end = head.find("\r\n", start);
    // Only the pair CR LF separates lines. A lone CR or LF stays inside its line.
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::expected<void, RequestFailure> parseRequestLine(std::string_view line, HttpRequest& request) {
  const std::size_t first = line.find(' ');
  // Without a first space, `second` becomes npos too, so the next check covers both cases. For
  // "GET /a HTTP/1.1" the spaces are at 3 and 6, and the target is the 2 characters from 4.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return refuse(400, "the request line is not METHOD TARGET VERSION");
  }
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  // The fields are filled before they are checked. On a failure the half-filled request is dropped
  // by parseRequestHead.
  if (!isToken(request.method)) return refuse(400, "the request method is malformed");
  if (!startsWith(request.target, "/") || hasControlOrSpace(request.target)) {
    return refuse(400, "the request target must be a path beginning with /");
  }
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
    return refuse(505, "only HTTP/1.0 and HTTP/1.1 are spoken here");
  }
  return {};
}

std::expected<void, RequestFailure> parseHeaderLine(std::string_view line, HttpRequest& request) {
  if (line.starts_with(' ') || line.starts_with('\t')) return refuse(400, "folded header lines are not accepted");
  const std::size_t colon = line.find(':');
  // The first colon splits the line, so "Host: a:80" keeps "a:80" as its value. Only the value is
  // trimmed: in "Host : a" the name ends in a space, which is no token character, and the line is
  // refused.
  if (colon == std::string_view::npos) return refuse(400, "a header line has no colon");
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimView(line.substr(colon + 1));
  if (!isToken(name)) return refuse(400, "a header name is malformed");
  if (!isFieldValue(value)) return refuse(400, "a header value holds control characters");
  // Repeated headers stay separate entries, and contentLength needs that to notice a second
  // Content-Length. Lower-casing the name here lets headerValues compare exactly.
  request.headers.emplace_back(toLowerAscii(name), std::string(value));
  return {};
}

// The announced body size: 0 without Content-Length; a failure for anything ambiguous.
std::expected<std::size_t, RequestFailure> contentLength(const HttpRequest& request, const HttpLimits& limits) {
  // This comes before Content-Length is looked at, so a request carrying both is refused and there
  // is never a choice between two ways to find the end of the body.
  if (!request.headerValues("transfer-encoding").empty()) {
    return refuse(501, "request bodies must have a Content-Length; transfer codings are not accepted");
  }
  const auto values = request.headerValues("content-length");
  if (values.empty()) return std::size_t{0};
  // Two equal values are refused as well.
  if (values.size() > 1) return refuse(400, "more than one Content-Length");
  const std::string_view text = values.front();
  std::size_t length = 0;
  // from_chars accepts no leading space or sign for an unsigned type and reports overflow in `ec`.
  // It stops quietly at the first non-digit, so "12a" parses as 12 and is caught only because
  // `end` is not the end of the text.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return refuse(400, "Content-Length is not a number");
  }
  // The announced size is checked before more of the body is received. A body of exactly
  // maxBodyBytes is accepted.
  if (length > limits.maxBodyBytes) {
    return refuse(413, strf("the request body is larger than %zu bytes", limits.maxBodyBytes));
  }
  return length;
}

enum class Wait { Ready, TimedOut, Stopped, Failed };

// Waits until `fd` is ready for `events`, the deadline passes, or `stopFd` (when >= 0) is readable.
Wait waitFor(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out afresh from the fixed deadline in each round, so interrupted or
    // repeated polls cannot stretch the total wait. The cast truncates: less than one whole
    // millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    // The cap of 60 seconds keeps the value within poll's int argument. A longer wait goes round
    // the loop again through `count == 0`. Without a stop descriptor only the first entry is
    // passed.
    const int count = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Wait::Failed;
    if (count == 0) continue;
    // The stop signal is tested first, so it wins when the peer has data at the same moment.
    if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) return Wait::Stopped;
    // Any event bit counts, POLLHUP and POLLERR included; the recv or send that follows then
    // reports the end or the error.
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

// Only a timeout gets a status that can be answered; the other outcomes become status 0. Ready is
// listed just to cover the enum, since receiveSome calls this for the other results.
std::unexpected<RequestFailure> waitFailure(Wait wait) {
  switch (wait) {
    case Wait::TimedOut:
      return refuse(408, "the request did not arrive in time");
    case Wait::Stopped:
      return refuse(0, "the server is stopping");
    case Wait::Ready:
    case Wait::Failed:
      break;
  }
  return refuse(0, "the connection failed");
}

// Appends what the socket has to `buffer` (at most `most` bytes). 0 at the end of the stream.
std::expected<std::size_t, RequestFailure> receiveSome(int fd, int stopFd, Clock::time_point deadline,
                                                       std::string& buffer, std::size_t most) {
  const Wait wait = waitFor(fd, POLLIN, stopFd, deadline);
  if (wait != Wait::Ready) return waitFailure(wait);
  char chunk[8192];
  for (;;) {
    // `most` must be above 0, because a recv of 0 bytes returns 0 and would look like the end of
    // the stream. Both callers keep to this: the head loop asks for at least 5 bytes, and the body
    // loop runs only while bytes are missing.
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, most), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(0, "the connection failed");
    buffer.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

}  // namespace

// The views point into `headers`, so they must not be used after the request is changed or
// destroyed. The comparison is exact, hence the lower-case name.
std::vector<std::string_view> HttpRequest::headerValues(std::string_view lowerName) const {
  std::vector<std::string_view> values;
  for (const auto& [name, value] : headers) {
    if (name == lowerName) values.push_back(value);
  }
  return values;
}

std::string_view HttpRequest::path() const {
  const std::string_view t = target;
  // Without a "?" find gives npos, and substr then returns the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::rawQuery() const {
  const std::string_view t = target;
  const std::size_t mark = t.find('?');
  // "/a" and "/a?" both give an empty query.
  return mark == std::string_view::npos ? std::string_view() : t.substr(mark + 1);
}

std::expected<HttpRequest, RequestFailure> parseRequestHead(std::string_view head) {
  const std::vector<std::string_view> lines = headLines(head);
  HttpRequest request;
  if (auto line = parseRequestLine(lines.front(), request); !line) return std::unexpected(line.error());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto header = parseHeaderLine(lines[i], request); !header) return std::unexpected(header.error());
  }
  return request;
}

std::expected<HttpRequest, RequestFailure> readRequest(int fd, int stopFd, const HttpLimits& limits,
                                                       Clock::time_point deadline) {
  std::string buffer;
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    // Stops a peer that never sends the blank line: the buffer holds at most maxHeadBytes plus
    // what one receive adds.
    if (buffer.size() > limits.maxHeadBytes) {
      return refuse(431, strf("the request head is larger than %zu bytes", limits.maxHeadBytes));
    }
    // This must be computed before the receive grows the buffer. With 100 bytes present the search
    // starts at 97, so an end whose first three bytes came earlier is still found and older bytes
    // are not scanned again.
    const std::size_t searchFrom = buffer.size() >= kHeadEnd.size() ? buffer.size() - kHeadEnd.size() + 1 : 0;
    auto got = receiveSome(fd, stopFd, deadline, buffer, limits.maxHeadBytes + kHeadEnd.size() + 1);
    if (!got) return std::unexpected(got.error());
    // A close before the first byte is no request at all and gets status 0; a close in the middle
    // of the head is answered with 400.
    if (*got == 0) {
      return buffer.empty() ? refuse(0, "the peer closed the connection") : refuse(400, "the request ended early");
    }
    headEnd = buffer.find(kHeadEnd, searchFrom);
  }
  // One receive can bring both the excess and the blank line, which the check in the loop does not
  // see. With the default limit of 16384, a head that ends at 20000 is refused here.
  if (headEnd > limits.maxHeadBytes) {
    return refuse(431, strf("the request head is larger than %zu bytes", limits.maxHeadBytes));
  }

  auto request = parseRequestHead(std::string_view(buffer).substr(0, headEnd));
  if (!request) return request;
  auto length = contentLength(*request, limits);
  if (!length) return std::unexpected(length.error());

  // The receive that completed the head may already hold the start of the body, so those bytes are
  // carried over.
  std::string body = buffer.substr(headEnd + kHeadEnd.size());
  while (body.size() < *length) {
    // Asks only for what is missing: with a Content-Length of 10 and 4 bytes carried over, at most
    // 6 are read.
    auto got = receiveSome(fd, stopFd, deadline, body, *length - body.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return refuse(400, "the request body ended early");
  }
  body.resize(*length);  // anything after the body is not ours to read (no pipelining)
  request->body = std::move(body);
  return request;
}

const char* statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// contentType is copied into the head as it is, so it must not contain line breaks. Content-Length
// counts the bytes of the body, not its characters.
std::string formatResponse(const HttpResponse& response) {
  // The page address carries the secret: it must not travel on in a Referer, be cached, or be
  // reinterpreted as another type.
  std::string text = strf("HTTP/1.1 %d %s\r\n", response.status, statusText(response.status));
  text += "Content-Type: " + response.contentType + "\r\n";
  text += strf("Content-Length: %zu\r\n", response.body.size());
  text +=
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n";
  text += response.body;
  return text;
}

bool writeResponse(int fd, const HttpResponse& response, Clock::time_point deadline) {
  const std::string text = formatResponse(response);
  std::size_t sent = 0;
  while (sent < text.size()) {
    // No stop descriptor is passed, so an answer under way is still finished, within the deadline,
    // when the server stops.
    if (waitFor(fd, POLLOUT, -1, deadline) != Wait::Ready) return false;
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps a large send from blocking past the deadline; a full socket
    // buffer leads back to waitFor.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes over `fd` and closes it on every path, so the caller must not use it afterwards. Closing a
// TCP socket with unread input can send a reset that makes the peer lose the response, which is
// why the input is drained first.
void closeGracefully(int fd, std::chrono::milliseconds linger) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + linger;
  // Both the time and this byte count bound the draining, so a peer that keeps sending cannot hold
  // the thread.
  constexpr std::size_t kMostDrained = 1024 * 1024;
  std::size_t drained = 0;
  char chunk[8192];
  while (drained < kMostDrained && waitFor(fd, POLLIN, -1, deadline) == Wait::Ready) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // 0 means that the peer has closed its side too, so there is nothing left to wait for.
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace tavrix::sim::webview
