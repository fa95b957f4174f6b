// HTTP over libcurl. Each connection attempt is one easy handle, driven by a private multi handle
// so that the phase limits and cancellation are checked every few milliseconds: the easy
// interface's progress callback runs only about once a second while a connection is idle, which
// cannot honour limits of a few hundred milliseconds. Redirects are followed here, hop by hop,
// so that every target is vetted before it is contacted and the count is exact.
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <mutex>

#include "common/netaddr.h"
#include "common/text.h"
#include "common/url.h"
#include "platform/socket.h"
#include "profile/build_profile.h"

namespace tavrix {

long verifyingTlsOptions() {
  // Schannel asks the certificate's revocation servers and, by default, fails the handshake when
  // none answers (CRYPT_E_NO_REVOCATION_CHECK, CRYPT_E_REVOCATION_OFFLINE): on a filtered network
  // every service request would fail. Best effort still refuses a certificate that is known to be
  // revoked. TLS back ends without revocation checks ignore the bit.
  return CURLSSLOPT_REVOKE_BEST_EFFORT;
}

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequalsAscii(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the transfer loop sleeps at most before it looks at the limits and the cancel token.
constexpr milliseconds kCheckInterval{10};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

long long millis(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// "host:port" with IPv6 addresses in brackets, as curl's connect-to and proxy options want it.
std::string hostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return strf("[%.*s]:%d", static_cast<int>(host.size()), host.data(), port);
  return strf("%.*s:%d", static_cast<int>(host.size()), host.data(), port);
}

// The URL of one hop, split into what the connection needs.
struct Destination {
  std::string url;
  bool https = false;
  std::string hostname;  // without brackets
  int port = 0;
  std::string label() const { return hostPort(hostname, port); }
};

Result<int> parsePort(const std::string& digits) {
  int port = 0;
  for (char c : digits) {
    port = port * 10 + (c - '0');
    if (port > 65535) break;
  }
  if (port < 1 || port > 65535) return fail(strf("port %s is out of range", digits.c_str()));
  return port;
}

Result<Destination> parseDestination(const std::string& text) {
  Result<Url> url = parseUrl(text);
  if (!url) return fail(strf("invalid URL \"%s\": %s", text.c_str(), url.error().message.c_str()));
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(strf("unsupported URL scheme \"%s\" in %s (only http and https)", url->scheme.c_str(), text.c_str()));
  }
  Destination d{.url = text, .https = url->scheme == "https", .hostname = url->hostname()};
  if (d.hostname.empty()) return fail(strf("URL without a host: %s", text.c_str()));
  if (url->port().empty()) {
    d.port = d.https ? 443 : 80;
  } else {
    Result<int> port = parsePort(url->port());
    if (!port) return fail(strf("invalid URL %s: %s", text.c_str(), port.error().message.c_str()));
    d.port = *port;
  }
  return d;
}

// Where one connection attempt goes: an address curl connects to instead of the URL's host
// (CURLOPT_CONNECT_TO), or nullopt to let curl look the name up.
Result<std::optional<DialTarget>> routeFor(const Destination& dest, const std::optional<std::string>& viaIp) {
  Result<std::optional<DialTarget>> mapped = profileDialTarget(viaIp.value_or(dest.hostname), dest.port);
  if (!mapped || *mapped) return mapped;
  if (viaIp) return std::optional<DialTarget>(DialTarget{*viaIp, dest.port});
  return std::optional<DialTarget>();
}

Result<std::string> proxyFor(const std::string& proxy) {
  Result<Url> url = parseUrl(proxy);
  if (!url || url->scheme != "http" || url->hostname().empty() || url->port().empty()) {
    return fail(strf("invalid proxy \"%s\": expected http://host:port", proxy.c_str()));
  }
  Result<int> port = parsePort(url->port());
  if (!port) return fail(strf("invalid proxy \"%s\": %s", proxy.c_str(), port.error().message.c_str()));
  Result<std::optional<DialTarget>> mapped = profileDialTarget(url->hostname(), *port);
  if (!mapped) return fail(strf("proxy %s refused: %s", proxy.c_str(), mapped.error().message.c_str()));
  if (*mapped) return "http://" + hostPort((*mapped)->ip, (*mapped)->port);
  return "http://" + hostPort(url->hostname(), *port);
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long parseStatusLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

std::optional<std::uint64_t> parseContentLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

Result<Slist> headerList(const HttpRequest& request) {
  Slist list;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
      return fail(strf("invalid request header \"%s\"", name.c_str()));
    }
    // curl drops "Name:" with an empty value; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory building the request headers");
    (void)list.release();  // the same list, now one entry longer
    list.reset(grown);
  }
  return list;
}

// An attempt that ended without a usable answer. Messages name the host and port, never the
// path: a subscription address carries the user's key.
struct AttemptFailure {
  std::string message;
  bool beforeConnect = false;  // nothing reached the server: another address may be tried
  ErrorKind kind = ErrorKind::Other;
};

// What one hop brought back.
struct HopAnswer {
  long status = 0;
  HeaderList headers;
  std::string body;
  bool redirect = false;  // stopped after the headers of a redirect that is to be followed
};

struct AttemptSetup {
  const HttpRequest& request;
  const Destination& dest;
  const std::string& method;
  std::optional<DialTarget> route;      // nullopt: curl looks the name up
  std::optional<std::string> proxyUrl;  // already vetted
  Clock::time_point deadline;           // of the whole request
  bool stopAtRedirect = false;
  // A connection probe: the attempt ends once TCP is up (and, for https, once the TLS handshake
  // is done), sends no request and verifies no certificate.
  bool connectOnly = false;
  bool ipv4Only = false;
};

// One connection and one request/response exchange.
class Attempt {
 public:
  explicit Attempt(const AttemptSetup& setup) : s_(setup) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  std::expected<HopAnswer, AttemptFailure> run();

 private:
  enum class Phase { Dial, Tls, Headers, Body };

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t fd);

  Result<void> configure(CURL* easy);
  void configureConnectOnly(CURL* easy) const;
  bool headersComplete();
  bool acceptBody(std::string_view piece);
  void observeProgress(Clock::time_point now);
  Phase phase() const;
  Clock::time_point phaseStart(Phase p) const;
  std::optional<AttemptFailure> checkLimits(Clock::time_point now) const;
  AttemptFailure timeoutFailure(Clock::time_point now) const;
  AttemptFailure translate(CURLcode code) const;
  std::string connectLabel() const;
  std::string tooLarge() const;

  const AttemptSetup& s_;
  CURL* easy_ = nullptr;
  Slist requestHeaders_;
  Slist connectTo_;
  char errorText_[CURL_ERROR_SIZE] = {};
  std::vector<curl_socket_t> sockets_;  // open, possibly still connecting
  // When each phase was seen to end, by the transfer loop's own clock: curl records the connect
  // time only once TLS is done as well, so the TCP connection is watched on the sockets.
  Clock::time_point start_;
  std::optional<Clock::time_point> connectedAt_;
  std::optional<Clock::time_point> securedAt_;
  HopAnswer answer_;
  bool headersDone_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t expected_ = 0;  // Content-Length, 0 when unknown
  std::optional<AttemptFailure> failure_;  // set by a callback that stopped the transfer
};

std::string Attempt::connectLabel() const {
  if (s_.route) return strf("%s (at %s)", s_.dest.label().c_str(), hostPort(s_.route->ip, s_.route->port).c_str());
  return s_.dest.label();
}

std::string Attempt::tooLarge() const {
  return strf("response too large (over %llu bytes)", static_cast<unsigned long long>(s_.request.limits.maxBody));
}

Result<void> Attempt::configure(CURL* easy) {
  const HttpLimits& limits = s_.request.limits;
  const long long remaining = std::max<long long>(1, millis(s_.deadline - Clock::now()));
  const long long tlsBudget = (s_.dest.https && limits.tls.count() > 0) ? limits.tls.count() : remaining;
  // curl's own limits are a backstop: the transfer loop checks each phase itself.
  const long long connectBudget = std::min(remaining, limits.dial.count() + tlsBudget);

  Result<Slist> headers = headerList(s_.request);
  if (!headers) return std::unexpected(headers.error());
  requestHeaders_ = std::move(*headers);

  curl_easy_setopt(easy, CURLOPT_URL, s_.dest.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectBudget));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders_.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Attempt::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Attempt::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Attempt::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Attempt::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

  if (s_.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (s_.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, s_.method.c_str());
  }
  if (s_.connectOnly) {
    configureConnectOnly(easy);
  } else {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, verifyingTlsOptions());
    if (const std::optional<std::string> caFile = profileTrustedCaFile()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
    }
  }
  if (s_.ipv4Only) curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (s_.proxyUrl) {
    curl_easy_setopt(easy, CURLOPT_PROXY, s_.proxyUrl->c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (s_.route) {
    const std::string entry = hostPort(s_.dest.hostname, s_.dest.port) + ":" + hostPort(s_.route->ip, s_.route->port);
    connectTo_.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!connectTo_) return fail("out of memory building the connection route");
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_.get());
  }
  return ok();
}

// A probe's connection: no request is sent, no certificate checked (see tlsHandshakeProbe).
void Attempt::configureConnectOnly(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 0L);
}

std::size_t Attempt::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  Attempt& a = *static_cast<Attempt*>(self);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (startsWith(line, "HTTP/")) {
    a.answer_.status = parseStatusLine(line);
    a.answer_.headers.clear();
    return length;
  }
  if (trimView(line).empty()) return a.headersComplete() ? length : 0;
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    a.answer_.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return length;
}

// Called at the blank line after a header block; false stops the transfer.
bool Attempt::headersComplete() {
  if (answer_.status < 200) return true;  // an interim answer; the real one follows
  headersDone_ = true;
  if (s_.stopAtRedirect && isRedirectStatus(answer_.status) && findHeader(answer_.headers, "location")) {
    answer_.redirect = true;  // the body of a redirect is of no interest
    return false;
  }
  if (s_.request.onHeaders) s_.request.onHeaders(answer_.status, answer_.headers);
  const bool bodyFollows = s_.method != "HEAD" && answer_.status != 204 && answer_.status != 304;
  if (!bodyFollows) return true;
  if (const std::optional<std::string> length = findHeader(answer_.headers, "content-length")) {
    expected_ = parseContentLength(*length).value_or(0);
    if (expected_ > s_.request.limits.maxBody) {
      failure_ = AttemptFailure{tooLarge(), false, ErrorKind::TooLarge};
      return false;
    }
  }
  return true;
}

std::size_t Attempt::onWrite(char* data, std::size_t size, std::size_t count, void* self) {
  Attempt& a = *static_cast<Attempt*>(self);
  const std::size_t length = size * count;
  return a.acceptBody(std::string_view(data, length)) ? length : 0;
}

bool Attempt::acceptBody(std::string_view piece) {
  if (failure_) return false;
  if (received_ + piece.size() > s_.request.limits.maxBody) {
    failure_ = AttemptFailure{tooLarge(), false, ErrorKind::TooLarge};
    answer_.body.clear();
    return false;
  }
  received_ += piece.size();
  if (s_.request.onBody) {
    if (Result<void> taken = s_.request.onBody(piece); !taken) {
      failure_ = AttemptFailure{strf("body from %s not stored: %s", s_.dest.label().c_str(), taken.error().message.c_str())};
      return false;
    }
  } else {
    answer_.body.append(piece);
  }
  if (s_.request.onProgress) s_.request.onProgress(received_, expected_);
  return true;
}

// Every socket is opened here (never inherited by a child process) and, for a connection, handed
// to the request's hook before it connects.
curl_socket_t Attempt::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  Attempt& a = *static_cast<Attempt*>(self);
  const platform::SocketHandle socket = platform::openSocket(address->family, address->socktype, address->protocol);
  if (socket == platform::kInvalidSocket) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN && a.s_.request.prepareSocket &&
      !a.s_.request.prepareSocket(socket, address->family)) {
    platform::closeSocket(socket);
    a.failure_ = AttemptFailure{strf("could not prepare the socket for %s (binding to the network interface failed)",
                                     a.connectLabel().c_str()),
                                true};
    return CURL_SOCKET_BAD;
  }
  const auto fd = static_cast<curl_socket_t>(socket);
  a.sockets_.push_back(fd);
  return fd;
}

int Attempt::onCloseSocket(void* self, curl_socket_t fd) {
  Attempt& a = *static_cast<Attempt*>(self);
  std::erase(a.sockets_, fd);
  return platform::closeSocket(static_cast<platform::SocketHandle>(fd));
}

// Notes when the TCP connection and the TLS handshake have completed.
void Attempt::observeProgress(Clock::time_point now) {
  if (!connectedAt_) {
    curl_off_t connected = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    const bool socketConnected = std::ranges::any_of(
        sockets_, [](curl_socket_t fd) { return platform::isSocketConnected(static_cast<platform::SocketHandle>(fd)); });
    if (connected > 0 || socketConnected) connectedAt_ = now;
  }
  if (connectedAt_ && !securedAt_) {
    curl_off_t secured = 0;
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &secured);
    if (!s_.dest.https || secured > 0) securedAt_ = now;
  }
}

Attempt::Phase Attempt::phase() const {
  if (headersDone_) return Phase::Body;
  if (!connectedAt_) return Phase::Dial;
  if (!securedAt_) return Phase::Tls;
  return Phase::Headers;
}

Clock::time_point Attempt::phaseStart(Phase p) const {
  switch (p) {
    case Phase::Dial:
      return start_;
    case Phase::Tls:
      return connectedAt_.value_or(start_);
    case Phase::Headers:
    case Phase::Body:
      break;
  }
  return securedAt_.value_or(start_);
}

std::optional<AttemptFailure> Attempt::checkLimits(Clock::time_point now) const {
  if (s_.request.cancel.cancelled()) {
    return AttemptFailure{strf("request to %s cancelled (%s)", s_.dest.label().c_str(), s_.request.cancel.reasonText()),
                          phase() == Phase::Dial, ErrorKind::Cancelled};
  }
  if (now >= s_.deadline) return timeoutFailure(now);
  const HttpLimits& limits = s_.request.limits;
  const Phase p = phase();
  const Clock::duration inPhase = now - phaseStart(p);
  const bool over = (p == Phase::Dial && inPhase >= limits.dial) ||
                    (p == Phase::Tls && limits.tls.count() > 0 && inPhase >= limits.tls) ||
                    (p == Phase::Headers && limits.headers.count() > 0 && inPhase >= limits.headers);
  if (over) return timeoutFailure(now);
  return std::nullopt;
}

// The limit that ran out, named after the phase the attempt was in.
AttemptFailure Attempt::timeoutFailure(Clock::time_point now) const {
  const HttpLimits& limits = s_.request.limits;
  const Phase p = phase();
  const char* during = p == Phase::Dial  ? "while connecting"
                       : p == Phase::Tls ? "during the TLS handshake"
                       : p == Phase::Headers ? "while waiting for the response headers"
                                             : "while reading the body";
  if (now + milliseconds(2) >= s_.deadline) {
    return AttemptFailure{strf("request to %s timed out after %lld ms (limit for the whole request) %s",
                               s_.dest.label().c_str(), static_cast<long long>(limits.total.count()), during),
                          p == Phase::Dial, ErrorKind::TimedOut};
  }
  switch (p) {
    case Phase::Dial:
      return AttemptFailure{strf("connect to %s timed out after %lld ms", connectLabel().c_str(),
                                 static_cast<long long>(limits.dial.count())),
                            true, ErrorKind::TimedOut};
    case Phase::Tls:
      return AttemptFailure{strf("TLS handshake with %s timed out after %lld ms", connectLabel().c_str(),
                                 static_cast<long long>(limits.tls.count())),
                            false, ErrorKind::TimedOut};
    case Phase::Headers:
      return AttemptFailure{strf("no response headers from %s within %lld ms", connectLabel().c_str(),
                                 static_cast<long long>(limits.headers.count())),
                            false, ErrorKind::TimedOut};
    case Phase::Body:
      break;
  }
  return AttemptFailure{strf("request to %s timed out %s", s_.dest.label().c_str(), during), false, ErrorKind::TimedOut};
}

AttemptFailure Attempt::translate(CURLcode code) const {
  const std::string detail = errorText_[0] != '\0' ? std::string(errorText_) : std::string(curl_easy_strerror(code));
  const std::string where = connectLabel();
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return AttemptFailure{strf("could not resolve host %s: %s", s_.dest.hostname.c_str(), detail.c_str()), true,
                            ErrorKind::Unreachable};
    case CURLE_COULDNT_CONNECT:
      return AttemptFailure{strf("connect to %s failed: %s", where.c_str(), detail.c_str()), true, ErrorKind::Unreachable};
    case CURLE_OPERATION_TIMEDOUT:
      return timeoutFailure(Clock::now());
    case CURLE_PEER_FAILED_VERIFICATION:
      return AttemptFailure{strf("certificate of %s not accepted: %s", where.c_str(), detail.c_str()), false, ErrorKind::Tls};
    case CURLE_SSL_CONNECT_ERROR:
      return AttemptFailure{strf("TLS handshake with %s failed: %s", where.c_str(), detail.c_str()), false, ErrorKind::Tls};
    case CURLE_SSL_CACERT_BADFILE:
      return AttemptFailure{strf("cannot load the trusted certificate authorities: %s", detail.c_str()), false,
                            ErrorKind::Tls};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: a reply that is not HTTP
    case CURLE_GOT_NOTHING:
      return AttemptFailure{strf("malformed answer from %s: %s", where.c_str(), detail.c_str()), false,
                            ErrorKind::InvalidAnswer};
    case CURLE_PARTIAL_FILE:
      return AttemptFailure{strf("the body from %s ended early: %s", where.c_str(), detail.c_str()), false,
                            ErrorKind::InvalidAnswer};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return AttemptFailure{strf("connection to %s broke: %s", where.c_str(), detail.c_str()), false,
                            ErrorKind::Unreachable};
    default:
      return AttemptFailure{strf("request to %s failed: %s", where.c_str(), detail.c_str())};
  }
}

std::expected<HopAnswer, AttemptFailure> Attempt::run() {
  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(AttemptFailure{"could not create an HTTP handle (out of memory)"});
  easy_ = easy.get();
  if (Result<void> configured = configure(easy_); !configured) {
    return std::unexpected(AttemptFailure{configured.error().message});
  }
  // Detached again before the handles are freed, on every way out.
  curl_multi_add_handle(multi.get(), easy_);
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy_};

  start_ = Clock::now();
  int running = 1;
  while (running > 0) {
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return std::unexpected(AttemptFailure{strf("HTTP transfer failed: %s", curl_multi_strerror(mc))});
    }
    if (running == 0) break;
    observeProgress(Clock::now());
    if (std::optional<AttemptFailure> over = checkLimits(Clock::now())) return std::unexpected(*over);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kCheckInterval.count()), nullptr);
  }

  int queued = 0;
  CURLcode code = CURLE_OK;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  if (failure_) return std::unexpected(*failure_);
  if (answer_.redirect) return std::move(answer_);
  if (code != CURLE_OK) return std::unexpected(translate(code));
  return std::move(answer_);
}

Result<void> validate(const HttpRequest& request) {
  if (request.limits.dial.count() <= 0 || request.limits.total.count() <= 0) {
    return fail("invalid HTTP limits: the dial and total limits must be positive");
  }
  if (request.proxy && (request.connectIp || request.fallbackIp)) {
    return fail("a request through a proxy cannot also name the address to connect to");
  }
  for (const std::optional<std::string>* ip : {&request.connectIp, &request.fallbackIp}) {
    if (*ip && !parseIp(**ip)) return fail(strf("\"%s\" is not an IP address", (*ip)->c_str()));
  }
  return ok();
}

// One hop: by the configured route, then at the fallback address when the first attempt could
// not even connect.
Result<HopAnswer> runHop(const HttpRequest& request, const Destination& dest, const std::string& method,
                         const std::optional<std::string>& proxyUrl, Clock::time_point deadline) {
  const auto attempt = [&](const std::optional<std::string>& viaIp) -> std::expected<HopAnswer, AttemptFailure> {
    std::optional<DialTarget> route;
    if (!proxyUrl) {
      Result<std::optional<DialTarget>> routed = routeFor(dest, viaIp);
      if (!routed) return std::unexpected(AttemptFailure{routed.error().message, true, routed.error().kind});
      route = *routed;
    }
    const AttemptSetup setup{request, dest, method, route, proxyUrl, deadline, request.limits.maxRedirects > 0};
    return Attempt(setup).run();
  };

  std::expected<HopAnswer, AttemptFailure> first = attempt(request.connectIp);
  if (first) return std::move(*first);
  const bool mayFallBack = first.error().beforeConnect && request.fallbackIp && !request.connectIp &&
                           !request.cancel.cancelled() && Clock::now() < deadline;
  if (!mayFallBack) return fail(first.error().kind, first.error().message);
  std::expected<HopAnswer, AttemptFailure> second = attempt(request.fallbackIp);
  if (second) return std::move(*second);
  // The fallback's failure is the one that ended the request.
  return fail(second.error().kind, strf("%s; at the fallback address %s: %s", first.error().message.c_str(),
                                        request.fallbackIp->c_str(), second.error().message.c_str()));
}

// The absolute address a Location header points to, relative to the URL that answered.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlHandle handle(curl_url());
  if (!handle) return fail("out of memory resolving a redirect");
  char* text = nullptr;
  if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return fail(strf("redirect to \"%s\" refused: not a valid address", location.c_str()));
  }
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

// The next hop after a redirect answer, once the count and the caller's policy allow it.
Result<Destination> nextHop(const HttpRequest& request, const Destination& current, const HopAnswer& answer,
                            int followed) {
  if (followed >= request.limits.maxRedirects) {
    return fail(ErrorKind::InvalidAnswer, strf("too many redirects (more than %d)", request.limits.maxRedirects));
  }
  Result<std::string> target = resolveLocation(current.url, findHeader(answer.headers, "location").value_or(""));
  if (!target) return std::unexpected(target.error());
  Result<Destination> next = parseDestination(*target);
  if (!next) return fail(strf("redirect to %s refused: %s", target->c_str(), next.error().message.c_str()));
  if (request.allowRedirect) {
    if (Result<void> allowed = request.allowRedirect(*target); !allowed) {
      return fail(strf("redirect to %s refused: %s", target->c_str(), allowed.error().message.c_str()));
    }
  }
  return next;
}

}  // namespace

Result<HttpResponse> httpRequest(const HttpRequest& request) {
  initCurlOnce();
  if (Result<void> valid = validate(request); !valid) return std::unexpected(valid.error());
  Result<Destination> dest = parseDestination(request.url);
  if (!dest) return std::unexpected(dest.error());
  std::optional<std::string> proxyUrl;
  if (request.proxy) {
    Result<std::string> vetted = proxyFor(*request.proxy);
    if (!vetted) return std::unexpected(vetted.error());
    proxyUrl = *vetted;
  }
  if (request.cancel.cancelled()) {
    return fail(ErrorKind::Cancelled,
                strf("request to %s cancelled (%s)", dest->label().c_str(), request.cancel.reasonText()));
  }

  const Clock::time_point deadline = Clock::now() + request.limits.total;
  std::string method = request.method;
  for (int followed = 0;; ++followed) {
    Result<HopAnswer> answer = runHop(request, *dest, method, proxyUrl, deadline);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->redirect) {
      return HttpResponse{.status = answer->status,
                          .headers = std::move(answer->headers),
                          .body = std::move(answer->body),
                          .finalUrl = dest->url,
                          .redirects = followed};
    }
    Result<Destination> next = nextHop(request, *dest, *answer, followed);
    if (!next) return std::unexpected(next.error());
    if (answer->status == 303 && method != "HEAD") method = "GET";
    dest = std::move(next);
  }
}

namespace {

ConnectProbeResult probeFailure(bool connected, std::string message) {
  return std::unexpected(ConnectProbeFailure{connected, std::move(message)});
}

// A TLS server name is written into the probe's URL: only host name characters, so that it can
// neither change the URL's port nor add a path.
bool isPlainHostName(std::string_view name) {
  return !name.empty() && name.size() <= 253 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The probed host goes into a URL too: an IP address literal or a plain host name.
Result<void> checkProbeHost(const std::string& host) {
  if (parseIp(host) || isPlainHostName(host)) return ok();
  return fail(strf("invalid host \"%s\" to probe", host.c_str()));
}

// One connect-only attempt at `url`, whose host is the probed host (TCP) or the TLS server name
// (then `viaHost` is the probed host). The connection goes through the build's dial rule.
ConnectProbeResult runConnectProbe(const ConnectProbe& probe, const std::string& url,
                                   const std::optional<std::string>& viaHost) {
  initCurlOnce();
  if (probe.connect.count() <= 0 || probe.total.count() <= 0) {
    return probeFailure(false, "invalid probe limits: the connect and total limits must be positive");
  }
  if (probe.port < 1 || probe.port > 65535) return probeFailure(false, strf("port %d is out of range", probe.port));
  Result<Destination> dest = parseDestination(url);
  if (!dest) return probeFailure(false, dest.error().message);
  if (probe.cancel.cancelled()) {
    return probeFailure(false, strf("probe of %s cancelled (%s)", hostPort(probe.host, probe.port).c_str(),
                                    probe.cancel.reasonText()));
  }
  Result<std::optional<DialTarget>> route = routeFor(*dest, viaHost);
  if (!route) return probeFailure(false, route.error().message);

  HttpRequest request;
  request.url = url;
  request.limits = HttpLimits{.dial = probe.connect, .tls = probe.handshake, .headers = {}, .total = probe.total};
  request.prepareSocket = probe.prepareSocket;
  request.cancel = probe.cancel;
  AttemptSetup setup{request, *dest, request.method, *route, std::nullopt, Clock::now() + probe.total};
  setup.connectOnly = true;
  setup.ipv4Only = probe.ipv4Only;
  std::expected<HopAnswer, AttemptFailure> done = Attempt(setup).run();
  if (!done) return probeFailure(!done.error().beforeConnect, done.error().message);
  return {};
}

}  // namespace

ConnectProbeResult tcpConnectProbe(const ConnectProbe& probe) {
  if (Result<void> valid = checkProbeHost(probe.host); !valid) return probeFailure(false, valid.error().message);
  return runConnectProbe(probe, "http://" + hostPort(probe.host, probe.port) + "/", std::nullopt);
}

ConnectProbeResult tlsHandshakeProbe(const ConnectProbe& probe, std::string_view serverName) {
  if (Result<void> valid = checkProbeHost(probe.host); !valid) return probeFailure(false, valid.error().message);
  if (!isPlainHostName(serverName)) {
    return probeFailure(false, strf("invalid TLS server name \"%.*s\"", static_cast<int>(serverName.size()),
                                    serverName.data()));
  }
  return runConnectProbe(probe, "https://" + hostPort(serverName, probe.port) + "/", probe.host);
}

long httpAnswerStatus(HttpRequest request) {
  long status = 0;
  request.onHeaders = [&status](long answered, const auto&) { status = answered; };
  request.onBody = [](std::string_view) { return ok(); };
  (void)httpRequest(request);
  return status;
}

}  // namespace tavrix
