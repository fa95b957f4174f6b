#include "net/service_endpoints.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "common/text.h"
#include "common/url.h"
#include "profile/build_profile.h"
#include "common/app_version.h"

namespace tavrix {

namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kMiB = 1024 * 1024;
// A redirect chain longer than this is a loop; the count of the common web clients.
constexpr int kDefaultMaxRedirects = 10;

// The figures of every use of the service.
constexpr std::array<EndpointRule, 7> kRules{{
    {.use = ServiceUse::Subscription, .name = "subscription",
     .dial = milliseconds(5000), .tls = milliseconds(0), .headers = milliseconds(0),
     .client = milliseconds(12000), .deadline = milliseconds(10000),
     .maxBody = 10 * kMiB, .maxRedirects = kDefaultMaxRedirects, .redirects = RedirectRule::HttpsOnly,
     .dialRule = DialRule::ByNameThenFallback, .includeAltHost = true, .physicalInterface = true},
    {.use = ServiceUse::SmartRules, .name = "smart rules",
     .dial = milliseconds(4000), .tls = milliseconds(3500), .headers = milliseconds(0),
     .client = milliseconds(6000), .deadline = std::nullopt,
     .maxBody = 1 * kMiB, .maxRedirects = kDefaultMaxRedirects, .redirects = RedirectRule::HttpsOnly,
     .dialRule = DialRule::ByName, .includeAltHost = false, .physicalInterface = true},
    {.use = ServiceUse::CoreFile, .name = "core file",
     .dial = milliseconds(10000), .tls = milliseconds(10000), .headers = milliseconds(0),
     .client = milliseconds(90000), .deadline = std::nullopt,
     .maxBody = 250 * kMiB, .maxRedirects = 4, .redirects = RedirectRule::ServiceOnly,
     .dialRule = DialRule::FallbackIp, .includeAltHost = false, .physicalInterface = true},
    {.use = ServiceUse::Manifest, .name = "update manifest",
     .dial = milliseconds(3000), .tls = milliseconds(3000), .headers = milliseconds(0),
     .client = milliseconds(4000), .deadline = std::nullopt,
     .maxBody = 1 * kMiB, .maxRedirects = 4, .redirects = RedirectRule::ServiceOnly,
     .dialRule = DialRule::FallbackIp, .includeAltHost = false, .physicalInterface = true},
    {.use = ServiceUse::Package, .name = "update package",
     .dial = milliseconds(10000), .tls = milliseconds(10000), .headers = milliseconds(15000),
     .client = milliseconds(600000), .deadline = std::nullopt,
     .maxBody = 250 * kMiB, .maxRedirects = 4, .redirects = RedirectRule::ServiceOnly,
     .dialRule = DialRule::FallbackIp, .includeAltHost = true, .physicalInterface = true},
    {.use = ServiceUse::ClockCheck, .name = "clock check",
     .dial = milliseconds(3000), .tls = milliseconds(0), .headers = milliseconds(0),
     .client = milliseconds(3000), .deadline = std::nullopt,
     .maxBody = 64 * 1024, .maxRedirects = kDefaultMaxRedirects, .redirects = RedirectRule::HttpsOnly,
     .dialRule = DialRule::ByName, .includeAltHost = false, .physicalInterface = false},
    {.use = ServiceUse::InstallPing, .name = "install ping",
     .dial = milliseconds(4000), .tls = milliseconds(0), .headers = milliseconds(0),
     .client = milliseconds(6000), .deadline = std::nullopt,
     .maxBody = 64 * 1024, .maxRedirects = kDefaultMaxRedirects, .redirects = RedirectRule::HttpsOnly,
     .dialRule = DialRule::FallbackIp, .includeAltHost = false, .physicalInterface = false},
}};

constexpr std::array<std::string_view, 5> kCoreFiles{"geoip.dat", "geosite.dat", "wintun.dll", "xray.exe", "tavrix.zip"};

std::mutex binderMu;
SocketBinder& binderLocked() {
  static SocketBinder binder;
  return binder;
}

// The binder in force, wrapped so that a later change does not reach a request already built.
SocketBinder currentBinder() {
  std::lock_guard lock(binderMu);
  return binderLocked();
}

// A host without its port, lower-cased: "App.Tavrix.Test:443" -> "app.tavrix.test".
std::string bareHost(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return toLowerAscii(host);
}

std::string hostOf(const std::string& url) {
  Result<Url> parsed = parseUrl(url);
  return parsed ? parsed->hostname() : std::string();
}

// A request for a use: its limits, redirect policy, binder and dial rule applied to the URL.
HttpRequest requestFor(ServiceUse use, std::string url) {
  const EndpointRule& rule = endpointRule(use);
  HttpRequest request;
  request.url = std::move(url);
  request.limits = endpointLimits(use);
  request.allowRedirect = rule.redirects == RedirectRule::ServiceOnly ? &vetServiceRedirect : &vetHttpsRedirect;
  if (rule.physicalInterface) request.prepareSocket = currentBinder();
  if (rule.dialRule != DialRule::ByName && isServiceHost(hostOf(request.url), rule.includeAltHost)) {
    const std::string fallback(serviceFallbackIp());
    if (rule.dialRule == DialRule::FallbackIp) {
      request.connectIp = fallback;
    } else {
      request.fallbackIp = fallback;
    }
  }
  return request;
}

}  // namespace

std::string_view serviceHost() { return buildProfile().serviceHost; }
std::string_view serviceDomain() { return buildProfile().serviceDomain; }
std::string_view altServiceHost() { return buildProfile().altServiceHost; }
std::string_view serviceFallbackIp() { return buildProfile().serviceFallbackIP; }

std::string coreBaseUrl() { return "https://" + std::string(serviceHost()) + "/dl"; }

bool isServiceHost(std::string_view host, bool includeAlt) {
  const std::string bare = bareHost(host);
  const std::string domain = toLowerAscii(serviceDomain());
  if (bare.empty()) return false;
  if (bare == domain || endsWith(bare, "." + domain)) return true;
  return includeAlt && bare == toLowerAscii(altServiceHost());
}

bool isServiceDownloadUrl(std::string_view url) {
  return startsWith(url, "https://" + std::string(serviceHost()) + "/") ||
         startsWith(url, "https://" + std::string(serviceDomain()) + "/");
}

Result<void> vetHttpsRedirect(const std::string& url) {
  Result<Url> parsed = parseUrl(url);
  if (!parsed) return fail("not a valid address");
  if (parsed->scheme != "https") return fail("[SEC-03] blocked non-HTTPS redirect");
  return ok();
}

Result<void> vetServiceRedirect(const std::string& url) {
  if (Result<void> https = vetHttpsRedirect(url); !https) return https;
  const std::string host = toLowerAscii(hostOf(url));
  if (host == toLowerAscii(serviceHost()) || host == toLowerAscii(serviceDomain())) return ok();
  return fail(strf("[SEC-03] blocked untrusted redirect host: %s", host.c_str()));
}

const EndpointRule& endpointRule(ServiceUse use) {
  for (const EndpointRule& rule : kRules) {
    if (rule.use == use) return rule;
  }
  return kRules.front();  // unreachable: every use has a row
}

HttpLimits endpointLimits(ServiceUse use) {
  const EndpointRule& rule = endpointRule(use);
  return HttpLimits{.dial = rule.dial,
                    .tls = rule.tls,
                    .headers = rule.headers,
                    .total = rule.deadline ? std::min(rule.client, *rule.deadline) : rule.client,
                    .maxBody = rule.maxBody,
                    .maxRedirects = rule.maxRedirects};
}

void setPhysicalInterfaceBinder(SocketBinder binder) {
  std::lock_guard lock(binderMu);
  binderLocked() = std::move(binder);
}

HttpRequest subscriptionRequest(const std::string& url) {
  HttpRequest request = requestFor(ServiceUse::Subscription, url);
  request.headers.emplace_back("User-Agent", strf("Tavrix-PC/%.*s", static_cast<int>(kAppVersion.size()), kAppVersion.data()));
  return request;
}

HttpRequest smartRulesRequest() { return requestFor(ServiceUse::SmartRules, coreBaseUrl() + "/smart_rules.json"); }

Result<HttpRequest> coreFileRequest(std::string_view fileName) {
  if (std::find(kCoreFiles.begin(), kCoreFiles.end(), fileName) == kCoreFiles.end()) {
    return fail(strf("\"%.*s\" is not one of the core files the service offers", static_cast<int>(fileName.size()),
                     fileName.data()));
  }
  return requestFor(ServiceUse::CoreFile, coreBaseUrl() + "/" + std::string(fileName));
}

namespace {

HttpRequest uncachedManifestFileRequest(std::string_view file, std::int64_t unixMillis) {
  HttpRequest request = requestFor(
      ServiceUse::Manifest, strf("https://%.*s/dl/%.*s?t=%lld", static_cast<int>(serviceHost().size()),
                                 serviceHost().data(), static_cast<int>(file.size()), file.data(),
                                 static_cast<long long>(unixMillis)));
  request.headers.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
  request.headers.emplace_back("Pragma", "no-cache");
  return request;
}

}  // namespace

HttpRequest manifestRequest(std::int64_t unixMillis) { return uncachedManifestFileRequest("version.json", unixMillis); }

HttpRequest manifestSignatureRequest(std::int64_t unixMillis) {
  return uncachedManifestFileRequest("version.json.sig", unixMillis);
}

Result<HttpRequest> packageRequest(const std::string& downloadUrl, bool interactive) {
  if (!isServiceDownloadUrl(downloadUrl)) {
    return fail(strf("[SEC-03] update package address is not on the service: %s", downloadUrl.c_str()));
  }
  HttpRequest request = requestFor(ServiceUse::Package, downloadUrl);
  if (interactive) {
    request.headers.emplace_back("User-Agent", "Tavrix-Updater/1.0");
    request.headers.emplace_back("Cache-Control", "no-cache, no-store");
  }
  return request;
}

HttpRequest clockCheckRequest() {
  HttpRequest request = requestFor(ServiceUse::ClockCheck, "https://" + std::string(serviceHost()) + "/api/ping");
  request.method = "HEAD";
  return request;
}

HttpRequest installPingRequest(const InstallPingFields& fields) {
  const std::string url = strf("https://%.*s/api/stats/ping?id=%s&v=%s&vc=%d&os=%s&m=%s",
                               static_cast<int>(serviceHost().size()), serviceHost().data(),
                               queryEscape(fields.id).c_str(), queryEscape(fields.version).c_str(), fields.versionCode,
                               queryEscape(fields.os).c_str(), queryEscape(fields.machine).c_str());
  return requestFor(ServiceUse::InstallPing, url);
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace tavrix
