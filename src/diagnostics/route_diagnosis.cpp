// The routing check: for each host the user enters, the way the client would send it (an
// estimate by the user's direct list), its address and whether it answers over HTTPS, directly
// or through the core's HTTP inbound while connected.
#include "diagnostics/route_diagnosis.h"

#include <chrono>

#include "common/text.h"
#include "common/url.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "platform/socket.h"

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;

// The first address the host has: through the build's dial rule, then the system resolver.
std::string firstResolvedAddress(const std::string& host) {
  Result<Url> url = parseUrl("https://" + host);
  const std::string name = url ? url->hostname() : host;
  Result<std::optional<DialTarget>> target = profileDialTarget(name, 443);
  if (!target) return {};
  if (*target) return (*target)->ip;
  Result<std::vector<std::string>> addresses = platform::resolveHostAddresses(name);
  if (!addresses || addresses->empty()) return {};
  return addresses->front();
}

RouteDiagResult checkHost(const std::string& host, std::string_view customDirect, bool connected,
                          const DiagnosticOptions& options) {
  RouteDiagResult result;
  result.Domain = host;
  result.TargetRoute = std::string(estimatedRoute(host, customDirect));
  if (connected) {
    result.ResolvedIP = "Защищённый DNS Xray";
  } else {
    const std::string address = firstResolvedAddress(host);
    result.ResolvedIP = address.empty() ? "Не определен" : address;
  }

  HttpRequest request;
  request.url = "https://" + host;
  request.limits.total = connected ? options.routeTunnel : options.routeDirect;
  request.limits.dial = request.limits.total;
  request.limits.tls = request.limits.total;
  if (connected) request.proxy = options.tunnelProxy;
  long status = 0;
  request.onHeaders = [&status](long answered, const auto&) { status = answered; };
  request.onBody = [](std::string_view) -> Result<void> { return ok(); };  // only the status matters
  const Clock::time_point started = Clock::now();
  Result<HttpResponse> response = httpRequest(request);
  result.LatencyMs =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  if (response) status = response->status;
  if (status == 0) {
    result.Detail = "Ошибка соединения: " + (response ? std::string("no answer") : response.error().message);
    return result;
  }
  result.HTTPStatus = static_cast<int>(status);
  result.Success = routeStatusSucceeds(status);
  result.Detail = strf("HTTP %d OK (%d ms)", result.HTTPStatus, result.LatencyMs);
  return result;
}

}  // namespace

std::string routeCheckHost(std::string_view entry) {
  const std::string trimmed = trim(entry);
  if (startsWith(trimmed, "https://") || startsWith(trimmed, "http://")) {
    if (Result<Url> url = parseUrl(trimmed)) return url->host;
  }
  return trimmed;
}

std::string_view estimatedRoute(std::string_view host, std::string_view customDirect) {
  const std::string lower = toLowerAscii(host);
  if (endsWith(lower, ".ru") || endsWith(lower, ".рф")) return kRouteDirect;
  if (!host.empty() && customDirect.find(host) != std::string_view::npos) return kRouteDirect;
  return kRouteProxy;
}

bool routeStatusSucceeds(long status) { return status < 400 || status == 403; }

std::vector<RouteDiagResult> XrayManager::DiagnoseRouting(const std::vector<std::string>& domains) {
  std::string customDirect;
  bool connected = false;
  {
    std::lock_guard lock(mu);
    customDirect = settings.CustomDirect;
    connected = isRunning;
  }
  std::vector<RouteDiagResult> results;
  for (const std::string& entry : domains) {
    const std::string host = routeCheckHost(entry);
    if (host.empty()) continue;
    results.push_back(checkHost(host, customDirect, connected, diagnosticOptions));
  }
  return results;
}

}  // namespace tavrix
