// The manager's side of the configuration document: gathers the inputs under mu and runs the
// pure builder.
#include <mutex>
#include <shared_mutex>

#include "common/text.h"
#include "coreconfig/core_config.h"
#include "manager/xray_manager.h"
#include "model/routing_rules.h"
#include "platform/files.h"
#include "winnet/physical_route.h"

namespace tavrix {

namespace {

// A non-empty JSON array of objects read from a file; empty when missing, unreadable or otherwise.
std::vector<Json> ruleArrayFile(const std::filesystem::path& path) {
  auto text = platform::readFile(path);
  if (!text || trimView(*text).empty()) return {};
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return {};
  std::vector<Json> rules;
  for (Json& element : *parsed) {
    if (!element.is_object()) return {};
    rules.push_back(std::move(element));
  }
  return rules;
}

std::vector<Json> groupRules(const Json& group) {
  std::vector<Json> rules;
  const auto it = group.find("rules");
  if (it == group.end() || !it->is_array()) return rules;
  for (const Json& rule : *it) rules.push_back(rule);
  return rules;
}

// The first active group with rules, else the first group's rules.
std::vector<Json> activeGroupRulesFile(const std::filesystem::path& path) {
  auto text = platform::readFile(path);
  if (!text) return {};
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return {};
  for (const Json& group : *parsed) {
    if (!group.is_object()) continue;
    bool active = false;
    readField(group, "active", active);
    if (!active) continue;
    if (std::vector<Json> rules = groupRules(group); !rules.empty()) return rules;
  }
  if (parsed->front().is_object()) return groupRules(parsed->front());
  return {};
}

}  // namespace

std::vector<Json> XrayManager::GetActiveRoutingRules() {
  for (const std::filesystem::path& dir : {exeDir, appDir}) {
    if (dir.empty()) continue;
    if (std::vector<Json> rules = ruleArrayFile(dir / kCustomRoutesFileName); !rules.empty()) return rules;
  }
  if (appDir.empty()) return {};
  return activeGroupRulesFile(appDir / kRoutingGroupsFileName);
}

Result<std::string> XrayManager::buildXrayConfigBytesLocked(int serverIndex) {
  if (rawConfigs.empty()) return fail(kNoConfigurationsError);
  const int index =
      resolveConfigIndex(serverIndex, rawConfigs.size(), serverIndex == -1 ? findBestServerIndexLocked() : 0);

  CoreConfigInput in;
  in.physIfaceName = lastPhysIfaceName;
  in.physIPv4 = lastPhysIPv4;
  if (in.physIfaceName.empty()) {
    if (const auto route = GetCachedPhysicalRoute()) in.physIfaceName = route->InterfaceName;
  }
  if (in.physIPv4.empty()) {
    // "auto" names no adapter: it stands for the physical interface itself.
    in.physIPv4 = GetPhysicalInterfaceIPv4(in.physIfaceName == "auto" ? std::string() : in.physIfaceName);
  }
  in.serverDomains = lastServerDomains.empty() ? collectServerAddressesAndDomains().domains : lastServerDomains;
  {
    std::shared_lock lock(remoteRulesMu);
    in.remoteRules = remoteSmartRules;
  }
  in.settings = settings;
  in.rawConfig = rawConfigs[static_cast<std::size_t>(index)];
  in.servers = servers;
  in.tun = lastEffectiveTun;
  const std::string mode = settings.RoutingMode.empty() ? std::string(kRoutingSmart) : settings.RoutingMode;
  if (mode == kRoutingCustom) in.groupRules = GetActiveRoutingRules();

  CoreConfigDocument document = buildCoreConfigDocument(in);
  if (document.activeSni) activeSni = *document.activeSni;
  for (const std::string& line : document.logLines) logEvent("%s", line.c_str());
  return std::move(document.bytes);
}

}  // namespace tavrix
