#pragma once
// The user's routing rules as the routing editor and the "custom" routing mode keep them: the
// file names, the clean-up of display labels, the built-in default rule list and the presets.
//
// A rule is a JSON object ("outboundTag", one or more matchers such as "domain" or "ip",
// "enabled", "remarks"); members the client does not know are kept as they are.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tavrix {

// In the application folder (and, read first, next to the program for the custom routes).
inline constexpr const char* kRoutingGroupsFileName = "routing_groups.json";
inline constexpr const char* kCustomRoutesFileName = "custom_routes.json";

// A display label without the runs of copy and kind suffixes the routing editor appends
// (" (Копия)", " (copy)", " (IP)", " (Домены)", " (Процессы)", " (Протоколы)"; any letter case,
// white space before each), then trimmed.
std::string cleanRemarksString(std::string_view remarks);
// Cleans the string "remarks" of every object in `rules`; true when any label changed.
bool cleanRuleRemarks(std::vector<Json>& rules);
// A rule list text with its labels cleaned: when it parses as an array of objects and a label
// changed, the list again as two-space indented JSON; otherwise the text as it was.
std::string cleanRemarksInRulesJson(const std::string& text);

// The built-in default rule list (29 rules) as two-space indented JSON text.
const std::string& defaultRoutingRules();
// The same list as rule objects.
std::vector<Json> defaultRoutingRuleObjects();

// The presets of the shipped routing groups.
std::vector<Json> domesticBypassPresetRules();  // 9 rules: only what is blocked goes through the VPN
std::vector<Json> globalPresetRules();          // 5 rules: everything but the local network
std::vector<Json> gamingPresetRules();          // 7 rules: games and remote desktops direct

}  // namespace tavrix
