#pragma once
// The proxy core's fixed local endpoints: the configuration document opens them, the process
// control reads the metrics, the system proxy points at the HTTP inbound and recognises its own
// setting by them.
#include <string_view>

namespace tavrix {

inline constexpr int kCoreSocksPort = 18808;    // mixed SOCKS/HTTP inbound "socks-in"
inline constexpr int kCoreHttpPort = 18809;     // HTTP inbound "http-in", the system proxy's target
inline constexpr int kCoreMetricsPort = 18810;  // metrics listener

// The same endpoints as text, as the registry and the core's document spell them.
inline constexpr std::string_view kCoreSocksAddress = "127.0.0.1:18808";
inline constexpr std::string_view kCoreHttpAddress = "127.0.0.1:18809";
inline constexpr const char* kCoreMetricsListen = "127.0.0.1:18810";
inline constexpr const char* kCoreMetricsUrl = "http://127.0.0.1:18810/debug/vars";

// The port part of "host:port".
constexpr std::string_view portText(std::string_view address) { return address.substr(address.rfind(':') + 1); }

// Whether `text` holds `port` in decimal, starting at `at` and running to the end or to a
// character that is not a digit.
constexpr bool holdsPortAt(std::string_view text, std::size_t at, int port) {
  int value = 0;
  std::size_t i = at;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return i > at && value == port;
}

// Every text form is checked against its number when the program is built.
static_assert(holdsPortAt(kCoreSocksAddress, kCoreSocksAddress.rfind(':') + 1, kCoreSocksPort));
static_assert(holdsPortAt(kCoreHttpAddress, kCoreHttpAddress.rfind(':') + 1, kCoreHttpPort));
static_assert(holdsPortAt(kCoreMetricsListen, std::string_view(kCoreMetricsListen).rfind(':') + 1, kCoreMetricsPort));
static_assert(std::string_view(kCoreMetricsUrl).find(std::string_view(kCoreMetricsListen)) == 7);

}  // namespace tavrix
