#pragma once
// The one HTTP client of the program (libcurl underneath). Every request states its limits:
// time per phase, body size, redirects. Requests to the service go through the endpoint rules
// (service_endpoints.h), which fill in the routing fields below.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"

namespace tavrix {

struct HttpLimits {
  std::chrono::milliseconds dial{5000};     // TCP connect
  std::chrono::milliseconds tls{5000};      // TLS handshake (0 = no own limit)
  std::chrono::milliseconds headers{0};     // until the response headers (0 = no own limit)
  std::chrono::milliseconds total{10000};   // the whole exchange, body included
  std::uint64_t maxBody = 10 * 1024 * 1024; // larger bodies are refused ("response too large")
  int maxRedirects = 0;                     // 0 = redirects are not followed
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  HttpLimits limits;
  // Connect to this IPv4 address instead of resolving the URL's host; TLS still verifies the host.
  std::optional<std::string> connectIp;
  // Called for every redirect target before it is followed; an error stops the request.
  std::function<Result<void>(const std::string& url)> allowRedirect;
  // Called with each new socket before it connects (binding to the physical interface).
  std::function<bool(int socketFd)> prepareSocket;
  // Progress of the body: received bytes and the expected total (0 when unknown).
  std::function<void(std::uint64_t received, std::uint64_t total)> onProgress;
  CancelToken cancel = CancelToken::background();
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string finalUrl;
  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

Result<HttpResponse> httpRequest(const HttpRequest& request);

}  // namespace tavrix
