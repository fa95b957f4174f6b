#pragma once
// The DNS client service's resolver cache (dnsapi), looked up at run time like the other optional
// system functions.
#include <optional>

namespace tavrix::platform {

// dnsapi DnsFlushResolverCache: nullopt when the function is missing, else whether it succeeded.
std::optional<bool> dnsFlushResolverCache();

}  // namespace tavrix::platform
