#include "subscription/sub_url.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/netaddr.h"
#include "common/text.h"
#include "common/url.h"
#include "net/service_endpoints.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

constexpr std::string_view kLeftGuillemet = "\xC2\xAB";   // «
constexpr std::string_view kRightGuillemet = "\xC2\xBB";  // »

// Marks people wrap a pasted key in: quotes, angle brackets, guillemets, backquotes.
constexpr std::array<std::string_view, 7> kWrappingMarks = {"\"", "'", "<", ">", kLeftGuillemet, kRightGuillemet, "`"};

constexpr std::size_t kMinTokenLength = 3;
constexpr std::size_t kMaxTokenLength = 128;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view stripWrappingMarks(std::string_view text) {
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (const std::string_view mark : kWrappingMarks) {
      if (text.starts_with(mark)) {
        text.remove_prefix(mark.size());
        stripped = true;
      }
      if (text.ends_with(mark)) {
        text.remove_suffix(mark.size());
        stripped = true;
      }
    }
  }
  return text;
}

std::string_view withoutPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// Whether `word` appears at `at`, in any letter case.
bool hasWordAt(std::string_view text, std::size_t at, std::string_view word) {
  return text.size() - at >= word.size() && iequalsAscii(text.substr(at, word.size()), word);
}

// A link found in free text ends at white space, a quote, an angle bracket or a guillemet.
bool endsLink(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (isAsciiSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>') return true;
  const std::string_view rest = text.substr(at);
  return rest.starts_with(kLeftGuillemet) || rest.starts_with(kRightGuillemet);
}

std::size_t linkBodyLength(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && !endsLink(text, end)) ++end;
  return end - from;
}

// Length of the scheme prefix a link starts with at `at`, or 0 when there is none.
using SchemeMatcher = std::size_t (*)(std::string_view text, std::size_t at);

std::size_t vlessSchemeAt(std::string_view text, std::size_t at) {
  constexpr std::string_view scheme = "vless://";
  return hasWordAt(text, at, scheme) ? scheme.size() : 0;
}

std::size_t httpSchemeAt(std::string_view text, std::size_t at) {
  for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (hasWordAt(text, at, scheme)) return scheme.size();
  }
  return 0;
}

// The first "<scheme><body>" in the text whose body is not empty.
std::optional<std::string_view> findLink(std::string_view text, SchemeMatcher schemeAt) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t schemeLength = schemeAt(text, at);
    if (schemeLength == 0) continue;
    const std::size_t bodyLength = linkBodyLength(text, at + schemeLength);
    if (bodyLength > 0) return text.substr(at, schemeLength + bodyLength);
  }
  return std::nullopt;
}

// A UUID in the 8-4-4-4-12 hex digit form starts at `at`.
bool isUuidAt(std::string_view text, std::size_t at) {
  constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (text.size() - at < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[at + i];
    if (shape[i] == '-' ? c != '-' : !isHexDigit(c)) return false;
  }
  return true;
}

std::optional<std::string_view> findUuid(std::string_view text) {
  constexpr std::size_t kUuidLength = 36;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (isUuidAt(text, at)) return text.substr(at, kUuidLength);
  }
  return std::nullopt;
}

// A UUID written without hyphens.
bool isBareHexId(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), isHexDigit);
}

std::string hyphenateHexId(std::string_view id) {
  return strf("%.*s-%.*s-%.*s-%.*s-%.*s", 8, id.data(), 4, id.data() + 8, 4, id.data() + 12, 4, id.data() + 16, 12,
              id.data() + 20);
}

// Characters a key may consist of: those that stand for themselves in a URL path. Anything else
// (controls, "?", "#", "%", "@", non-ASCII bytes) would change or break the address it is put in.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '=';
}

// Anything else short and made of plain characters is taken as an opaque key.
bool isPlainToken(std::string_view token) {
  return token.size() >= kMinTokenLength && token.size() <= kMaxTokenLength &&
         std::all_of(token.begin(), token.end(), isTokenChar) && token.find_first_not_of('.') != std::string_view::npos;
}

// The service's host written without a scheme ("app.example/sub/x"): the host must be followed by
// the end, a path or a port, and the address must name exactly that host.
std::optional<std::string> serviceAddressWithoutScheme(std::string_view candidate) {
  const BuildProfile& profile = buildProfile();
  for (const std::string_view host : {profile.serviceHost, profile.altServiceHost}) {
    if (host.empty() || !candidate.starts_with(host)) continue;
    const std::string_view rest = candidate.substr(host.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != ':') continue;
    std::string address = "https://" + std::string(candidate);
    const auto parsed = parseUrl(address);
    if (!parsed || !parsed->user.empty() || !iequalsAscii(parsed->hostname(), host)) continue;
    return address;
  }
  return std::nullopt;
}

std::string subscriptionUrlFor(std::string_view key) {
  return "https://" + std::string(buildProfile().serviceHost) + "/sub/" + std::string(key);
}

// The key a "tavrix://...?url=..." (or "...?key=...") deep link carries; otherwise the text itself.
std::string unwrapDeepLink(std::string_view text) {
  if (!hasWordAt(text, 0, "tavrix://")) return std::string(text);
  const auto url = parseUrl(text);
  if (!url) return std::string(text);
  std::string value = queryValue(url->rawQuery, "url");
  if (value.empty()) value = queryValue(url->rawQuery, "key");
  return value.empty() ? std::string(text) : value;
}

bool isShareLink(std::string_view url) {
  for (const std::string_view scheme : {"vless://", "vmess://", "trojan://", "ss://"}) {
    if (url.starts_with(scheme)) return true;
  }
  return false;
}

// Names that lead to this machine, the local network or a cloud metadata service. `host` is lower-case.
bool isLocalHostName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host.starts_with("127.") ||
         host.ends_with(".local") || host.ends_with(".lan") || host.ends_with(".internal") ||
         host == "169.254.169.254" || host.contains("internal") || host.contains("metadata");
}

bool isNonPublicAddress(const IpAddress& address) {
  return address.isLoopback() || address.isPrivate() || address.isLinkLocalUnicast() ||
         address.isLinkLocalMulticast() || address.isMulticast() || address.isUnspecified();
}

// The address to classify: an IPv6 literal is judged without its zone ("fe80::1%eth0" is fe80::1).
std::string_view addressPart(const Url& url, std::string_view hostname) {
  return url.host.starts_with('[') ? hostname.substr(0, hostname.find('%')) : hostname;
}

// Whether the URL's host is a public one, judged without a name lookup. A host that ends in a
// number is an IPv4 address in one of its numeric forms ("2130706433", "0177.0.0.1", "10.1"),
// whatever it looks like: it counts only when it is a valid, public address.
bool isPublicHost(const Url& url) {
  std::string host = toLowerAscii(url.hostname());
  if (host.size() > 1 && host.back() == '.') host.pop_back();  // "localhost." is localhost
  if (host.empty() || isLocalHostName(host)) return false;
  if (hostEndsInNumber(host)) {
    const auto address = parseNumericIpv4Host(host);
    return address && !isNonPublicAddress(*address);
  }
  const auto address = parseIp(addressPart(url, host));
  return !address || !isNonPublicAddress(*address);
}

}  // namespace

NormalizedKey normalizeSubKey(std::string_view input) {
  const std::string_view text = stripWrappingMarks(trimView(input));
  if (text.empty()) return {};
  // A share link is its own key.
  if (const auto shareLink = findLink(text, vlessSchemeAt)) return {std::string(*shareLink), SubKeyForm::ShareLink};

  const std::string candidate = unwrapDeepLink(text);
  if (const auto link = findLink(candidate, httpSchemeAt)) return {std::string(*link), SubKeyForm::Address};

  const std::string_view token = withoutPrefix(withoutPrefix(candidate, "sub_vless_"), "sub_");
  if (const auto uuid = findUuid(token)) return {subscriptionUrlFor(*uuid), SubKeyForm::UserId};
  if (isBareHexId(token)) return {subscriptionUrlFor(hyphenateHexId(token)), SubKeyForm::UserId};
  if (candidate.contains("://")) return {};

  if (auto address = serviceAddressWithoutScheme(candidate)) return {std::move(*address), SubKeyForm::ServiceAddress};
  if (isPlainToken(token)) return {subscriptionUrlFor(token), SubKeyForm::UserId};
  return {};
}

std::string NormalizeSubURL(std::string_view input) { return normalizeSubKey(input).url; }

std::string extractUserUuid(std::string_view key) {
  const std::string_view text = trimView(key);
  // An address never yields a user id.
  if (text.contains("/sub/") || text.contains("/json/")) return {};
  const std::string_view rest = withoutPrefix(withoutPrefix(text, "sub_vless_"), "sub_");
  if (const auto uuid = findUuid(rest)) return std::string(*uuid);
  if (isBareHexId(rest)) return hyphenateHexId(rest);
  if (const auto link = findLink(text, vlessSchemeAt)) {
    if (const auto url = parseUrl(*link)) return percentDecode(std::string_view(url->user).substr(0, url->user.find(':')));
  }
  return {};
}

bool replacesStoredKey(std::string_view stored, std::string_view link) { return !stored.empty() && stored != link; }

bool isSafeSubscriptionURL(std::string_view url) {
  if (url.empty()) return false;
  if (isShareLink(url)) return true;
  return isPublicHttpsAddress(url);
}

bool isPublicHttpsAddress(std::string_view url) {
  const auto parsed = parseUrl(url);
  if (!parsed || parsed->scheme != "https") return false;
  // "user:password@" would carry credentials inside a key, and "https://app.example@evil.example/"
  // reads as one host while it names another.
  if (!parsed->user.empty()) return false;
  return isPublicHost(*parsed);
}

Result<void> vetSubscriptionRedirect(const std::string& url) {
  if (Result<void> https = vetHttpsRedirect(url); !https) return https;
  if (!isPublicHttpsAddress(url)) return fail("[SEC-03] blocked redirect to a local or private address");
  return ok();
}

}  // namespace tavrix
