#pragma once
// DNS and IPv6 leak protection: the machine-wide DNS client policies set at every elevated start,
// the purge of name-resolution policy (NRPT) rules that point into the tunnel or were made by the
// client, the firewall rule that blocks outbound IPv6 while TUN routing is prepared, and the
// resolver cache flushes. Every failure here is ignored: none is reported or logged.
#include <string_view>

namespace tavrix {

// The DNS client policy key (created when missing) and the DNS client service's parameters key
// (changed only when it exists), both under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kDnsClientPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr std::string_view kDnscacheParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
// The two NRPT roots, in the order they are purged.
inline constexpr std::string_view kNrptServiceRoot =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr std::string_view kNrptPolicyRoot =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";

// The outbound IPv6 block rule, and the temporary twin that covers the moment of its creation.
inline constexpr std::string_view kIPv6LeakRuleName = "Tavrix_Block_IPv6_Leak";
inline constexpr std::string_view kIPv6LeakTempRuleName = "Tavrix_Block_IPv6_Leak_Tmp";

// Turns off smart multi-homed name resolution, LLMNR and mDNS machine-wide, then flushes the
// resolver cache.
void HardenWindowsDnsAndSuppressLeaks();
// Lets mDNS back on (removes the service's "EnableMDNS"); the other policies stay. Flushes the cache.
void RestoreWindowsDnsPolicies();
// Clears the ARP cache, deletes the host routes of the service's nodes and deletes every NRPT rule
// whose servers are in the tunnel's subnet or whose comment names the client.
void PurgeZombieNRPTRules();
// Blocks all outbound IPv6 but loopback and link-local. Takes killSwitchMu.
void EnableIPv6LeakProtection();
// Removes that block. Takes killSwitchMu.
void DisableIPv6LeakProtection();
// DnsFlushResolverCache when the system has it; nothing else.
void FlushSystemDnsCache();
// DnsFlushResolverCache, or "ipconfig /flushdns" when that function is missing or fails.
void FlushSystemDNS();

}  // namespace tavrix
