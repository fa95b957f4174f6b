#pragma once
// The "routing" member of the core document: an ordered rule list (the core applies the first
// match) with a protective head, the service-specific block, the remote smart rules, split
// tunnelling by program and a tail chosen by the routing mode.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "model/remote_rules_types.h"
#include "model/settings.h"
#include "model/server_types.h"

namespace tavrix {

// Program names for split tunnelling: each name cleaned to its lower-case file name, with and
// without ".exe", capitalised, plus the family of a few well-known programs. Sorted, no repeats.
// With include false, names containing "discord" are skipped (Discord never goes direct by name).
std::vector<std::string> expandSplitProcessNames(const std::vector<std::string>& names, bool include);

// A user rule (routing group or imported list) as a core rule; nullopt when it is disabled or
// matches on nothing. A list entry the core would refuse is left out; a rule whose port or
// network value the core cannot read, or whose list keeps none of its entries, is left out as a
// whole (without it the rule would match more than it says). What is left out is named in
// `logLines`.
std::optional<Json> convertUserRule(const Json& rule, std::vector<std::string>& logLines);

// The service's smart rules without the IP and domain entries the core would refuse, each of them
// named in `logLines`.
RemoteSmartRules usableRemoteRules(const RemoteSmartRules& rules, std::vector<std::string>& logLines);

// The rule objects of the "customJson" setting; empty when blank or not a JSON array.
std::vector<Json> customJsonRuleObjects(std::string_view customJson);

// The routing domain strategy: the remote rules' one when set, else the setting, where empty
// (and "AsIs" in "smart" mode) becomes "IPIfNonMatch".
std::string routingDomainStrategy(const AppSettings& settings, const RemoteSmartRules& remoteRules);

// The direct address list: the domestic resolvers, the service's address, then every server
// given by IP address, in server order.
std::vector<std::string> buildDirectAddressList(const std::vector<ServerProfile>& servers);

struct RoutingSectionInput {
  const AppSettings& settings;
  const RemoteSmartRules& remoteRules;  // as usableRemoteRules leaves them
  const std::vector<Json>& groupRules;  // the active routing group's rules, "custom" mode
  const std::vector<std::string>& directDomainList;
  const std::vector<std::string>& directAddressList;
};

// The section; the user rules left out on the way are named in `logLines`.
Json buildRoutingSection(const RoutingSectionInput& input, std::vector<std::string>& logLines);

}  // namespace tavrix
