#pragma once
// The proxy core's fixed local endpoints: the configuration document opens them, the process
// control reads the metrics, the system proxy points at the HTTP inbound.
namespace tavrix {

inline constexpr int kCoreSocksPort = 18808;    // mixed SOCKS/HTTP inbound "socks-in"
inline constexpr int kCoreHttpPort = 18809;     // HTTP inbound "http-in", the system proxy's target
inline constexpr int kCoreMetricsPort = 18810;  // metrics listener
inline constexpr const char* kCoreMetricsListen = "127.0.0.1:18810";
inline constexpr const char* kCoreMetricsUrl = "http://127.0.0.1:18810/debug/vars";

}  // namespace tavrix
