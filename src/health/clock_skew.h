#pragma once
// The comparison of this PC's clock with the service's: Reality connections fail when the two are
// far apart, so the page warns about it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tavrix {

// A difference larger than this many seconds is reported.
inline constexpr long long kClockSkewToleranceSeconds = 90;

// An HTTP date in any of its three forms: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT"; years 70-99 are 19xx, 00-69 20xx) and asctime
// ("Sun Nov  6 08:49:37 1994"). nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// The clock check's answer for the service's "Date" header (nullopt: the request failed or the
// answer had none) read at local time `now`: {"ok": true, "skewSeconds": 0, "warning": ""} when
// there is no usable date, otherwise {"ok", "skewSeconds" (local minus server), "absSkew",
// "warning"}.
Json clockSkewResult(const std::optional<std::string>& dateHeader, std::chrono::system_clock::time_point now);

}  // namespace tavrix
