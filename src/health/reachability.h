#pragma once
// Whether the device itself reaches the internet, tunnel aside: a plain-HTTP probe that leaves
// through the physical interface.
#include <chrono>
#include <string>

namespace tavrix {

// A plain HTTP GET of `url` tied to the physical interface: `limit` for the connect, for the
// response headers and for the whole request; no keep-alive, redirects not followed. True when an
// answer with a status from 200 to 399 arrives (a captive portal's redirect counts as access).
bool probeDirectHTTPAccess(const std::string& url, std::chrono::milliseconds limit);

}  // namespace tavrix
