#pragma once
// The service's HTTPS front as the client uses it: its build-time names, which hosts count as
// the service's, and, for every use of the service, the request to send: its limits, how it is
// dialled (by name, at the fallback address, through the physical interface) and which
// redirects it may follow. One table (endpointRule) holds the figures of every use.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/http_client.h"

namespace tavrix {

// The build-time names of the active profile.
std::string_view serviceHost();
std::string_view serviceDomain();
std::string_view altServiceHost();
std::string_view serviceFallbackIp();
// "https://" + ServiceHost + "/dl": the folder of the core files, geodata and smart rules.
std::string coreBaseUrl();

// A host (a bare name, compared without letter case; a trailing ":port" is ignored) is the
// service's when it equals ServiceDomain or ends in "." + ServiceDomain; with includeAlt also
// when it equals AltServiceHost (the subscription and the interactive package download).
bool isServiceHost(std::string_view host, bool includeAlt);

// Whether a download address lies on the service: it begins with "https://" + ServiceHost + "/"
// or "https://" + ServiceDomain + "/" (compared as written).
bool isServiceDownloadUrl(std::string_view url);

// The redirect policy of the downloads (core files, manifest, package): HTTPS only, and only to
// ServiceHost or ServiceDomain. The count (at most 4) is the request's maxRedirects.
Result<void> vetServiceRedirect(const std::string& url);
// The policy of the other uses: any host, but never away from HTTPS.
Result<void> vetHttpsRedirect(const std::string& url);

// The uses of the service.
enum class ServiceUse { Subscription, SmartRules, CoreFile, Manifest, Package, ClockCheck, InstallPing };

// How a use reaches the service's front.
enum class DialRule {
  ByName,              // the URL's host, looked up as usual
  ByNameThenFallback,  // service hosts by name, at ServiceFallbackIP (same port) when that fails
  FallbackIp,          // service hosts always at ServiceFallbackIP; TLS still verifies the name
};

enum class RedirectRule { HttpsOnly, ServiceOnly };

struct EndpointRule {
  ServiceUse use;
  std::string_view name;  // for logs: "subscription", "core file", ...
  std::chrono::milliseconds dial;
  std::chrono::milliseconds tls;      // 0 = no own limit
  std::chrono::milliseconds headers;  // 0 = no own limit
  std::chrono::milliseconds client;   // the client's limit for the whole request
  std::optional<std::chrono::milliseconds> deadline;  // a tighter deadline over the exchange
  std::uint64_t maxBody;
  int maxRedirects;
  RedirectRule redirects;
  DialRule dialRule;
  bool includeAltHost;     // AltServiceHost counts as the service's for the dial rule
  bool physicalInterface;  // sockets are bound to the physical interface, never the tunnel
};

const EndpointRule& endpointRule(ServiceUse use);
// The rule's figures as the HTTP client's limits (the whole-request limit is the tighter of the
// client limit and the deadline).
HttpLimits endpointLimits(ServiceUse use);

// Binds a socket (of an address family) to the physical interface before it connects; false
// stops the connection.
using SocketBinder = std::function<bool(platform::SocketHandle socket, int family)>;
// Installs the binder used from now on by the uses that go through the physical interface
// (an empty function: no binding). The boot installs the physical interface's binder.
void setPhysicalInterfaceBinder(SocketBinder binder);

// The requests. Each carries the rule's limits, dial rule, redirect policy and binder.
HttpRequest subscriptionRequest(const std::string& url);
HttpRequest smartRulesRequest();
// fileName: "geoip.dat", "geosite.dat", "wintun.dll", "xray.exe" or "tavrix.zip".
Result<HttpRequest> coreFileRequest(std::string_view fileName);
HttpRequest manifestRequest(std::int64_t unixMillis);
// The manifest's detached signature, "version.json.sig" beside it (same rule as the manifest).
HttpRequest manifestSignatureRequest(std::int64_t unixMillis);
// The manifest's "download_url"; refused unless it lies on the service (isServiceDownloadUrl).
// interactive: the user's update (its own request headers) rather than background staging.
Result<HttpRequest> packageRequest(const std::string& downloadUrl, bool interactive);
HttpRequest clockCheckRequest();

struct InstallPingFields {
  std::string id;       // "pc_" + 16 hex digits
  std::string version;  // "1.0.185"
  int versionCode = 0;  // 185
  std::string os;       // "Windows (AMD64)"
  std::string machine;  // "Windows x64 Desktop"
};
HttpRequest installPingRequest(const InstallPingFields& fields);

// Query escaping as the service expects it: unreserved bytes stay, space becomes "+", every
// other byte "%XX".
std::string queryEscape(std::string_view text);

}  // namespace tavrix
