#include "common/url.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/netaddr.h"
#include "common/text.h"

namespace tavrix {

namespace {

enum class PlusSign { Literal, Space };
enum class BadEscape { Fail, Keep };
// Host text may only escape bytes outside ASCII (and "%25", the zone marker); a zone may escape any byte.
enum class HostEscapes { NonAsciiOnly, Any };

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isDigit(c); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether text[at] begins a well-formed %XX escape.
bool isEscapeAt(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '%' && hexValue(text[at + 1]) >= 0 && hexValue(text[at + 2]) >= 0;
}

int escapedByte(std::string_view text, std::size_t at) { return hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]); }

// Decodes %XX escapes; nullopt when an escape is malformed and `bad` says to fail.
std::optional<std::string> decode(std::string_view text, PlusSign plus, BadEscape bad) {
  // Most text has nothing to decode.
  const bool plusIsSpace = plus == PlusSign::Space;
  if (std::none_of(text.begin(), text.end(), [&](char c) { return c == '%' || (plusIsSpace && c == '+'); })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isEscapeAt(text, i)) {
      out.push_back(static_cast<char>(escapedByte(text, i)));
      i += 2;
      continue;
    }
    if (c == '%' && bad == BadEscape::Fail) return std::nullopt;
    out.push_back(c == '+' && plus == PlusSign::Space ? ' ' : c);
  }
  return out;
}

bool hasMalformedEscape(std::string_view text) {
  return !decode(text, PlusSign::Literal, BadEscape::Fail).has_value();
}

// Splits at the first `sep`: the text before it and the text after it ("" when absent).
std::pair<std::string_view, std::string_view> cutAt(std::string_view text, char sep) {
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool hasSpace(std::string_view text) { return text.find(' ') != std::string_view::npos; }

bool isValidScheme(std::string_view scheme) {
  const auto isSchemeChar = [](char c) { return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; };
  return !scheme.empty() && isAsciiLetter(scheme.front()) && std::all_of(scheme.begin(), scheme.end(), isSchemeChar);
}

// "" or ":" followed by digits only.
bool isValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  return colonPort.front() == ':' && std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

// ASCII characters a host may hold unescaped, besides letters and digits.
bool isHostPunctuation(char c) {
  constexpr std::string_view allowed = "!$&'()*+,;=:[]<>\"-_.~";
  return allowed.find(c) != std::string_view::npos;
}

bool isValidHostText(std::string_view text, HostEscapes escapes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (!isEscapeAt(text, i)) return false;
      const bool nonAscii = escapedByte(text, i) >= 0x80;
      if (escapes == HostEscapes::NonAsciiOnly && !nonAscii && text.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    const bool ascii = static_cast<unsigned char>(c) < 0x80;
    if (ascii && !isAsciiAlnum(c) && !isHostPunctuation(c)) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address, optionally followed by "%25" and a zone name.
bool isValidIpLiteral(std::string_view literal) {
  const std::size_t zoneAt = literal.find("%25");
  const std::string_view address = literal.substr(0, zoneAt);
  if (address.find(':') == std::string_view::npos || !parseIp(address)) return false;
  if (zoneAt == std::string_view::npos) return true;
  const std::string_view zone = literal.substr(zoneAt + 3);
  return !zone.empty() && isValidHostText(zone, HostEscapes::Any);
}

// Checks host[:port] and returns it decoded.
Result<std::string> parseHost(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (!isValidOptionalPort(text.substr(close + 1))) return fail("invalid port after host");
    if (!isValidIpLiteral(text.substr(1, close - 1))) return fail("invalid IPv6 address in host");
  } else {
    if (text.find_first_of("[]") != std::string_view::npos) return fail("bracket inside host");
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && !isValidOptionalPort(text.substr(colon))) {
      return fail("invalid port after host");
    }
    if (!isValidHostText(text, HostEscapes::NonAsciiOnly)) return fail("invalid character in host");
  }
  return decode(text, PlusSign::Literal, BadEscape::Fail).value_or(std::string());
}

bool isValidUserinfo(std::string_view userinfo) {
  constexpr std::string_view allowed = "-._:~!$&'()*+,;=%@";
  const auto isUserChar = [&](char c) { return isAsciiAlnum(c) || allowed.find(c) != std::string_view::npos; };
  return std::all_of(userinfo.begin(), userinfo.end(), isUserChar) && !hasMalformedEscape(userinfo);
}

// "user@host:port": the host is after the last "@", so a "@" inside the userinfo cannot move it.
Result<void> parseAuthority(std::string_view authority, Url& url) {
  const std::size_t at = authority.rfind('@');
  const bool hasUserinfo = at != std::string_view::npos;
  auto host = parseHost(hasUserinfo ? authority.substr(at + 1) : authority);
  if (!host) return std::unexpected(host.error());
  if (hasUserinfo && !isValidUserinfo(authority.substr(0, at))) return fail("invalid userinfo");
  url.host = std::move(*host);
  if (hasUserinfo) url.user = std::string(authority.substr(0, at));
  return ok();
}

// The scheme before the first ":" and the text after it.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing scheme");
  const std::string_view scheme = text.substr(0, colon);
  if (!isValidScheme(scheme)) return fail("invalid scheme");
  return std::pair{scheme, text.substr(colon + 1)};
}

// Everything between "scheme:" and "?": an opaque part, or [//authority]/path.
Result<void> parseHierarchy(std::string_view text, Url& url) {
  if (!text.starts_with('/')) {
    url.opaque = std::string(text);
    return ok();
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t slash = std::min(text.find('/'), text.size());
    if (auto authority = parseAuthority(text.substr(0, slash), url); !authority) return authority;
    text.remove_prefix(slash);
  }
  auto path = decode(text, PlusSign::Literal, BadEscape::Fail);
  if (!path) return fail("invalid escape in path");
  url.path = std::move(*path);
  return ok();
}

// Splits "host:port" the way the parser accepted it; brackets are removed from the host.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && isValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Url::hostname() const { return std::string(splitHostPort(host).first); }

std::string Url::port() const { return std::string(splitHostPort(host).second); }

Result<Url> parseUrl(std::string_view text, UrlSpaces spaces) {
  if (text.empty()) return fail("empty URL");
  if (std::any_of(text.begin(), text.end(), isControl)) return fail("control character in URL");
  if (spaces == UrlSpaces::Refused && hasSpace(text)) return fail("space in URL");

  const auto [beforeFragment, rawFragment] = cutAt(text, '#');
  const auto [beforeQuery, rawQuery] = cutAt(beforeFragment, '?');
  if (hasSpace(beforeQuery)) return fail("space in the URL's scheme, host or path");
  const auto scheme = splitScheme(beforeQuery);
  if (!scheme) return std::unexpected(scheme.error());

  Url url;
  url.scheme = toLowerAscii(scheme->first);
  const std::string_view hierarchy = scheme->second;
  url.rawQuery = std::string(rawQuery);
  if (auto parsed = parseHierarchy(hierarchy, url); !parsed) return std::unexpected(parsed.error());

  auto fragment = decode(rawFragment, PlusSign::Literal, BadEscape::Fail);
  if (!fragment) return fail("invalid escape in fragment");
  url.fragment = std::move(*fragment);
  return url;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const auto [pair, rest] = cutAt(rawQuery, '&');
    rawQuery = rest;
    if (pair.empty() || pair.contains(';')) continue;
    const auto [rawKey, rawValue] = cutAt(pair, '=');
    const auto decodedKey = decode(rawKey, PlusSign::Space, BadEscape::Fail);
    if (!decodedKey || *decodedKey != key) continue;
    if (auto value = decode(rawValue, PlusSign::Space, BadEscape::Fail)) return std::move(*value);
  }
  return {};
}

std::string percentDecode(std::string_view text) {
  return decode(text, PlusSign::Literal, BadEscape::Keep).value_or(std::string());
}

}  // namespace tavrix
