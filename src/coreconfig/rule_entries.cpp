#include "coreconfig/rule_entries.h"

#include <algorithm>

#include "common/netaddr.h"
#include "common/text.h"
#include "coreconfig/regex_syntax.h"

namespace tavrix {

namespace {

constexpr int kMaxPort = 65535;
constexpr int kIpv4Bits = 32;
constexpr int kIpv6Bits = 128;
// Domain entry types whose value the core requires.
constexpr std::string_view kTypedDomainPrefixes[] = {"domain:", "full:", "regexp:", "keyword:", "geosite:"};

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of digits only, capped just above `limit` (enough to tell it is too large).
int cappedNumber(std::string_view digits, int limit) {
  int value = 0;
  for (const char c : digits) value = std::min(value * 10 + (c - '0'), limit + 1);
  return value;
}

// A port in plain decimal: digits only, no leading zero, at most 65535.
std::optional<int> portNumber(std::string_view text) {
  if (!allDigits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  const int port = cappedNumber(text, kMaxPort);
  if (port > kMaxPort) return std::nullopt;
  return port;
}

bool isValidPortItem(std::string_view item) {
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) return portNumber(item).has_value();
  const auto from = portNumber(item.substr(0, dash));
  const auto to = portNumber(item.substr(dash + 1));
  return from && to && *from <= *to;
}

// "FILE:TAG" of an "ext:" entry: two non-empty parts.
bool isExternalReference(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  return colon != std::string_view::npos && colon > 0 && colon + 1 < reference.size() &&
         reference.find(':', colon + 1) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> routingIpEntryError(std::string_view entry) {
  if (startsWith(entry, "geoip:")) {
    if (entry.size() == 6) return std::string("no country code after \"geoip:\"");
    return std::nullopt;
  }
  if (startsWith(entry, "ext:")) {
    if (!isExternalReference(entry.substr(4))) return std::string("not of the form \"ext:FILE:TAG\"");
    return std::nullopt;
  }
  const std::size_t slash = entry.find('/');
  const auto address = parseIp(entry.substr(0, slash));
  if (!address) return std::string("not an IP address");
  if (slash == std::string_view::npos) return std::nullopt;
  // The core reads the prefix length as an unsigned decimal number (and an empty one as the
  // whole address); an IPv4-mapped IPv6 address counts as IPv4.
  const std::string_view bits = entry.substr(slash + 1);
  if (bits.empty()) return std::nullopt;
  const int limit = address->isV4() ? kIpv4Bits : kIpv6Bits;
  if (!allDigits(bits) || cappedNumber(bits, limit) > limit) return std::string("prefix length out of range");
  return std::nullopt;
}

std::optional<std::string> routingDomainEntryError(std::string_view entry) {
  constexpr std::string_view kRegexpPrefix = "regexp:";
  for (const std::string_view prefix : kTypedDomainPrefixes) {
    if (entry == prefix) return "nothing after \"" + std::string(prefix) + "\"";
  }
  if (!startsWith(entry, kRegexpPrefix)) return std::nullopt;
  return goRegexpSyntaxError(entry.substr(kRegexpPrefix.size()));
}

bool isValidPortList(std::string_view ports) {
  bool any = false;
  for (const std::string& item : split(ports, ',')) {
    const std::string_view trimmed = trimView(item);
    if (trimmed.empty()) continue;  // the core skips empty items
    if (!isValidPortItem(trimmed)) return false;
    any = true;
  }
  return any;
}

bool isValidNetworkList(std::string_view network) {
  const std::vector<std::string> items = split(network, ',');
  return std::all_of(items.begin(), items.end(), [](const std::string& item) {
    const std::string_view name = trimView(item);
    return iequalsAscii(name, "tcp") || iequalsAscii(name, "udp");
  });
}

}  // namespace tavrix
