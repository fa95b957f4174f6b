#pragma once
// The subscription account summary: the "Subscription-Userinfo" header, byte counts as the page
// shows them, and the summary as JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/timefmt.h"
#include "model/server_types.h"

namespace tavrix {

// Applies a header value such as "upload=0; download=1073741824; total=0; expire=1767225600" to
// `info` as of `now`: the four counters, HasKey, DaysLeft, IsExpired and StatusText. Pieces that
// are not "key=value" are ignored; a value that is not a base-10 integer reads as 0.
void applySubscriptionUserinfo(SubInfo& info, std::string_view value, SystemTime now);

// "0.00 МБ", "512 Б", "3 КБ", "1.5 МБ", "1.00 ГБ", "2.00 ТБ".
std::string formatBytesPretty(std::int64_t n);

// The summary as the page receives it (keys in ascending byte order).
Json subInfoToJson(const SubInfo& info);

}  // namespace tavrix
