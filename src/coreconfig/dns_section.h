#pragma once
// The "dns" member of the core document: split DNS. Domestic, local, service and server names go
// to the direct resolvers; everything else to the user's remote resolver through the tunnel.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "model/remote_rules_types.h"
#include "model/server_types.h"

namespace tavrix {

// A routing-domain entry with a known prefix stays as it is (trimmed); any other non-blank value
// gets "domain:" in front; blank stays empty.
std::string normalizeRoutingDomain(std::string_view value);

// The 406 built-in direct entries: the service's domain, geodata categories, domestic top-level
// domains and the domestic services of the build profile.
const std::vector<std::string>& builtinDirectDomains();

// builtinDirectDomains, then the server names as they stand, then the remote direct domains
// (normalised, blank ones skipped). Repeats are kept.
std::vector<std::string> buildDirectDomainList(const std::vector<std::string>& serverDomains,
                                               const RemoteSmartRules& remoteRules);

// The remote resolver chosen by the "dohDns" setting (compared in lower case).
std::string remoteResolverAddress(std::string_view dohDns);

// The hosts table: pinned public names, the service's names, then every server named by host.
Json buildDnsHosts(const std::vector<ServerProfile>& servers);

// The whole section. `global` leaves the direct resolvers out.
Json buildDnsSection(std::string_view dohDns, bool global, const std::vector<ServerProfile>& servers,
                     const std::vector<std::string>& directDomainList);

}  // namespace tavrix
