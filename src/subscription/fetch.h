#pragma once
// Downloading the subscription: the address tried second, and the reading of a JSON-array body.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "model/server_types.h"

namespace tavrix {

// Why a download whose caller stopped waiting (a time-out, a newer key, a reset) installed nothing.
inline constexpr std::string_view kAbandonedDownloadText =
    "загрузка подписки больше не ожидается: её серверы и данные аккаунта не установлены";

// The address tried when the first answer failed: "/json/" becomes "/sub/" (first occurrence), or
// else "/sub/" becomes "/json/"; the address itself when it has neither.
std::string alternativeSubscriptionUrl(std::string_view url);

// The rows of a JSON-array subscription (one per element, also for an element that does not
// read), with the latency rule of a fresh list against `previous`.
std::vector<ServerProfile> jsonArraySubscriptionRows(const Json& elements, const std::vector<ServerProfile>& previous);

}  // namespace tavrix
