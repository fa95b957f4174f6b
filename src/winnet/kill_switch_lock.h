#pragma once
// STAND-IN until the kill switch's own header exists: the kill-switch lock and the IPv6 block
// list the kill switch owns. When both are merged, this file goes and its users include the kill
// switch's header instead.
#include <mutex>
#include <string_view>

namespace tavrix {

// Serialises every change of the client's firewall rules (kill switch and IPv6 leak protection).
extern std::mutex killSwitchMu;

// Every IPv6 address except ::1 and fe80::/10, as netsh "remoteip=" ranges.
inline constexpr std::string_view kKillSwitchIPv6BlockList =
    "0000::-0000:0000:0000:0000:0000:0000:0000:0000,"
    "0000:0000:0000:0000:0000:0000:0000:0002-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff,"
    "fec0::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

}  // namespace tavrix
