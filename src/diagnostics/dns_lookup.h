#pragma once
// A small DNS client of the network tools: one A query over UDP to a chosen resolver, without the
// system's resolver, so that the tools see that resolver itself.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

// A standard query (RD set) with this id for the IPv4 addresses of `name`.
std::string buildDnsAddressQuery(std::uint16_t id, std::string_view name);

// What an answer to query `id` says: nullopt when `packet` is no answer to it (another id, not a
// response, cut short); otherwise the first IPv4 address of its answer records ("" when it holds
// none, or an error code).
std::optional<std::string> readDnsAddressAnswer(std::string_view packet, std::uint16_t id);

struct DnsLookupAnswer {
  std::string firstAddress;  // "" when the resolver answered without an IPv4 address
  std::chrono::milliseconds elapsed{0};
};

// Asks the resolver at ip:port for `name` and waits at most `limit` for its answer. The resolver
// goes through the build's dial rule (the local build reaches loopback only). An error when the
// socket cannot be opened or no answer came within the limit.
Result<DnsLookupAnswer> lookupAddressAt(std::string_view resolverIp, int port, std::string_view name,
                                        std::chrono::milliseconds limit);

// The address a UDP exchange with ip:port really goes to under the build's dial rule; an error when
// the build may not send there.
Result<std::string> udpDialAddress(std::string_view ip, int port);

}  // namespace tavrix
