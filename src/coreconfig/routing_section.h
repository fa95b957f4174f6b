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
// matches on nothing.
std::optional<Json> convertUserRule(const Json& rule);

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
  const RemoteSmartRules& remoteRules;
  const std::vector<Json>& groupRules;  // the active routing group's rules, "custom" mode
  const std::vector<std::string>& directDomainList;
  const std::vector<std::string>& directAddressList;
};

Json buildRoutingSection(const RoutingSectionInput& input);

}  // namespace tavrix
