#pragma once
// The routing check's estimate of where a host goes, and the external route test's script.
#include <string>
#include <string_view>
#include <vector>

#include "profile/build_profile.h"

namespace tavrix {

inline constexpr std::string_view kRouteDirect = "DIRECT (Прямое подключение)";
inline constexpr std::string_view kRouteProxy = "PROXY (Защищенный туннель)";

// The host (with its port, if any) an entry names: the host of an "https://" or "http://"
// address, else the trimmed entry itself.
std::string routeCheckHost(std::string_view entry);
// DIRECT for a host under ".ru" or ".рф" or one the user's direct list mentions; PROXY otherwise.
std::string_view estimatedRoute(std::string_view host, std::string_view customDirect);
// Whether a request status counts as an answer: below 400, or exactly 403.
bool routeStatusSucceeds(long status);

// Whether a user entry may go into the route test's script: trimmed, a plain host name of 2 to 252
// letters, digits, dots and hyphens that starts and ends with a letter or digit, naming no
// "geosite" or "geoip" list. Nothing else ever reaches the console.
bool isSafeRouteTestEntry(std::string_view entry);

// What the script shows about the connection.
enum class RouteTestConnection { Disconnected, Proxy, Tun };
struct RouteTestScriptInput {
  RouteTestConnection connection = RouteTestConnection::Disconnected;
  std::string modeLabel;  // "smart", "custom" or "global"
  std::vector<ProbeSite> sites;
  std::vector<std::string> userEntries;  // as the user gave them; unsafe ones are left out
};
// The lines of "route_diag.bat", joined with CR LF (a last CR LF included).
std::string buildRouteTestScript(const RouteTestScriptInput& input);

}  // namespace tavrix
