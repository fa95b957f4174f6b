#pragma once
// The one HTTP client of the program (libcurl underneath). Every request states its limits:
// time per phase, body size, redirects. Requests to the service go through the endpoint rules
// (service_endpoints.h), which fill in the routing fields below.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "platform/socket.h"

namespace tavrix {

struct HttpLimits {
  std::chrono::milliseconds dial{5000};     // name lookup and TCP connect, per connection
  std::chrono::milliseconds tls{5000};      // TLS handshake (0 = no own limit)
  std::chrono::milliseconds headers{0};     // from sending the request until the response headers (0 = no own limit)
  std::chrono::milliseconds total{10000};   // the whole exchange, redirects and body included
  // A larger body fails the request with "response too large (over N bytes)": at once when the
  // Content-Length says so, else as soon as the bytes received pass it. Nothing is kept.
  std::uint64_t maxBody = 10 * 1024 * 1024;
  int maxRedirects = 0;                     // 0 = redirects are not followed
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD", or another method sent without a request body
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  HttpLimits limits;
  // Connect to this IPv4 address instead of resolving the URL's host; TLS still verifies the host.
  // Applies to every hop of the request (redirect targets are vetted by allowRedirect).
  std::optional<std::string> connectIp;
  // When reaching the host by name fails (the name does not resolve or the connection is refused
  // or times out), connect to this address on the same port instead; TLS still verifies the host.
  // Ignored when connectIp is set.
  std::optional<std::string> fallbackIp;
  // An HTTP proxy such as "http://127.0.0.1:18809"; without it no proxy is used, whatever the
  // environment says. Cannot be combined with connectIp or fallbackIp.
  std::optional<std::string> proxy;
  // Called for every redirect target before it is followed; an error stops the request.
  std::function<Result<void>(const std::string& url)> allowRedirect;
  // Called with each new socket and its address family (AF_INET, AF_INET6) before it connects
  // (binding to the physical interface); false stops that connection.
  std::function<bool(platform::SocketHandle socket, int family)> prepareSocket;
  // Called with the status and headers of the answer that ends the exchange (not of a redirect
  // that is followed), before its body is read: a failure while reading the body then still
  // tells what the server answered.
  std::function<void(long status, const std::vector<std::pair<std::string, std::string>>& headers)> onHeaders;
  // Progress of the body: received bytes and the expected total (0 when unknown).
  std::function<void(std::uint64_t received, std::uint64_t total)> onProgress;
  // When set, the body is handed over here piece by piece instead of being kept in
  // HttpResponse::body (large downloads go straight to a file); an error stops the request.
  // Never more than maxBody bytes arrive here, but when the request then fails (too large,
  // timed out, cancelled) the pieces already given are part of a failed answer: discard them.
  std::function<Result<void>(std::string_view piece)> onBody;
  CancelToken cancel = CancelToken::background();
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string finalUrl;
  int redirects = 0;  // redirects followed to reach finalUrl
  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// The status of the answer that ends the exchange; 0 when none arrived. The body is dropped as it
// comes (onHeaders and onBody of `request` are replaced), and a body cut short by a limit does not
// undo an answer that arrived. For probes whose answer is the status alone.
long httpAnswerStatus(HttpRequest request);

// One request (and the redirects it is allowed to follow). HTTPS always verifies the server's
// certificate and name; the trusted authorities come from the build profile. Safe to call from
// any number of threads at once.
Result<HttpResponse> httpRequest(const HttpRequest& request);

// ---- Connection probes ----
// A probe opens one connection to learn whether a server answers, and closes it again. It sends
// and receives no application data. The host goes through the build's dial rule, as every
// connection of the HTTP layer does.

struct ConnectProbe {
  std::string host;  // a name or an IP address literal (IPv6 without brackets)
  int port = 0;
  std::chrono::milliseconds connect{3000};    // name lookup and TCP connect
  std::chrono::milliseconds handshake{2500};  // the TLS handshake, from the moment TCP is up (0 = no own limit)
  std::chrono::milliseconds total{3500};      // the whole probe
  bool ipv4Only = false;                      // connect to IPv4 addresses only
  // Called with the new socket and its address family before it connects (binding to an
  // interface); false stops the probe before it connects.
  std::function<bool(platform::SocketHandle socket, int family)> prepareSocket;
  CancelToken cancel = CancelToken::background();
};

struct ConnectProbeFailure {
  bool connected = false;  // the TCP connection was made, the TLS handshake then failed
  std::string message;
};
using ConnectProbeResult = std::expected<void, ConnectProbeFailure>;

// The CURLOPT_SSL_OPTIONS bits of every request that verifies its server: revocation checks are
// best effort (an unreachable revocation server does not fail the request; a revoked certificate
// still does).
long verifyingTlsOptions();

// Connects over TCP and closes at once.
ConnectProbeResult tcpConnectProbe(const ConnectProbe& probe);

// Connects over TCP, completes a TLS handshake (TLS 1.2 or later) that presents `serverName`, and
// closes. THE SERVER'S CERTIFICATE IS NOT VERIFIED, neither its authority nor its name: the probe
// only learns whether something at that address completes a handshake for that name (a server
// camouflaged under another site's name has no certificate of that name). Such a connection must
// never carry data; everything else goes through httpRequest, which verifies. `serverName` is a
// host name (letters, digits, '-', '.', '_').
ConnectProbeResult tlsHandshakeProbe(const ConnectProbe& probe, std::string_view serverName);

}  // namespace tavrix
