#pragma once
// The rules of the live public address, apart from the network: when a cached record is fresh,
// which addresses and countries an IP-echo answer may carry, how each source's answer becomes the
// record the page shows, and the placeholders shown while there is none.
//
// The record: "ip", "country", "city", "location", "isp" (echo sources only), "isVpn", and
// "refreshing" (true) on the placeholder returned while a refresh runs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tavrix {

// What the rules need to know about the connection when a check begins.
struct LiveIpContext {
  bool connected = false;         // isRunning
  std::int64_t serverIndex = 0;   // SelectedServer
  std::uint64_t connectGen = 0;
  std::string serverAddress;      // of the selected server ("" when the index is outside the list)
  std::string serverCountry;
  std::string serverCity;
};

// How long a real answer stays in the cache.
inline constexpr std::chrono::seconds kLiveIpCacheLifetime{8};

// A cached record is fresh when it holds a real address, was taken in the current connection
// state, and was stored less than kLiveIpCacheLifetime before `now` (a stamp in the future, after
// the clock was set back, is not fresh).
bool isFreshLiveIP(const Json& record, std::chrono::system_clock::time_point checkedAt, bool connected,
                   std::chrono::system_clock::time_point now);

// An address an echo source may report: an IP address, not on loopback ("127."), and while
// connected none of the service's own (fallback address, node addresses) nor the selected server's.
bool isAcceptableLiveAddress(std::string_view address, const LiveIpContext& context);
// "россия", "russia" or "ru", trimmed and without letter case.
bool countsAsRussia(std::string_view country);

// Each source's answer body as a record; nullopt when it is not usable.
// IP-echo A ("/?lang=ru"): {"success", "ip", "country", "city", "connection": {"isp"}}.
std::optional<Json> liveIpFromEchoA(std::string_view body, const LiveIpContext& context);
// IP-echo B ("/json"): {"ip", "city", "country" (two-letter code), "org"}.
std::optional<Json> liveIpFromEchoB(std::string_view body, const LiveIpContext& context);
// The trace page ("/cdn-cgi/trace"): "name=value" lines, of which "ip=" and "loc=" are read.
std::optional<Json> liveIpFromTrace(std::string_view body, const LiveIpContext& context);

// The placeholder CheckLiveIP returns while a refresh runs ("refreshing": true).
Json liveIpCheckingPlaceholder(const LiveIpContext& context);
// The record a refresh stores when no source gave a usable answer.
Json liveIpUnansweredPlaceholder(const LiveIpContext& context);

}  // namespace tavrix
