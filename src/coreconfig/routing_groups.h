#pragma once
// The routing groups of the routing editor ("routing_groups.json"): named rule lists, at most one
// of them active, whose rules the "custom" routing mode uses.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tavrix {

struct RoutingGroupItem {
  std::string ID;          // "id"
  std::string Name;        // "name"
  bool Active = false;     // "active": the first active group is the one the core uses
  std::int64_t Sort = 0;   // "sort": display order
  std::string Url;         // "url": where the group came from (not used by the client)
  bool IsDefault = false;  // "isDefault", left out when false: a shipped group
  std::vector<Json> Rules;  // "rules"

  bool operator==(const RoutingGroupItem&) const = default;
};

// The groups of a "routing_groups.json" text. A member of the wrong type, a rule that is not an
// object or a text that is not an array is an error naming what was wrong.
Result<std::vector<RoutingGroupItem>> decodeRoutingGroups(std::string_view text);
// The groups as two-space indented JSON: group members in field order, rule members by name.
std::string encodeRoutingGroups(const std::vector<RoutingGroupItem>& groups);
// The four shipped groups. The first, active one takes the rules of `customJson` when that is a
// non-empty rule array (labels cleaned), else the default rule list.
std::vector<RoutingGroupItem> defaultRoutingGroups(std::string_view customJson);
// The valid domain strategies are kept as they are; anything else becomes "IPIfNonMatch".
std::string acceptedDomainStrategy(std::string_view strategy);

}  // namespace tavrix
