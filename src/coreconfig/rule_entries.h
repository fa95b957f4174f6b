#pragma once
// Single values of routing rules checked the way the proxy core reads them. The core refuses the
// whole document over one value it cannot read, so values from outside the client (the service's
// smart rules, the user's own rules) are checked before they are written.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

// An "ip" entry: an IPv4 or IPv6 address with an optional prefix length ("10.0.0.0/8",
// "fd00::/8"), "geoip:CODE" or "ext:FILE:TAG". nullopt when the core reads it, else why not.
std::optional<std::string> routingIpEntryError(std::string_view entry);

// A "domain" entry: a typed entry ("domain:", "full:", "regexp:", "keyword:", "geosite:") needs a
// value, and a "regexp:" one must compile as a Go regular expression; the other forms are
// matched as text. nullopt when the core reads it, else why not.
std::optional<std::string> routingDomainEntryError(std::string_view entry);

// A "port" value: ports and ranges separated by commas ("80", "1000-2000", "53,443,1000-2000"),
// each port 0-65535 in plain decimal, no range running backwards.
bool isValidPortList(std::string_view ports);

// A "network" value: "tcp", "udp" or both, separated by a comma.
bool isValidNetworkList(std::string_view network);

}  // namespace tavrix
