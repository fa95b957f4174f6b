// The routing groups store, the import and export of the custom rule list, the domain strategy
// and the routes text file. Each operation holds mu for its whole run; a change made while
// connected is applied by a hot reload started after mu is released.
#include "coreconfig/routing_groups.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "manager/session_log.h"
#include "manager/xray_manager.h"
#include "model/routing_rules.h"
#include "model/settings.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tavrix {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRoutesFileName = "tavrix_routes.txt";
constexpr const char* kRoutesFolderName = "routes";
// What a group file that cannot be read as groups is kept as before the shipped groups replace it.
constexpr const char* kUnreadableGroupsSuffix = ".unreadable";

// The files of the routing editor: readable by everyone, written by the owner.
platform::FilePermissions editorFilePermissions() { return platform::FilePermissions::exactly(0644); }

Json okResult() { return Json{{"status", "ok"}, {"success", true}}; }

Json errorResult(std::string message) { return Json{{"status", "error"}, {"error", std::move(message)}}; }

// A rule as an object whose members keep ascending name order in an ordered document.
OrderedJson orderedRule(const Json& rule) { return OrderedJson::parse(rule.dump()); }

// Reads one typed member of group `index`; a wrong type is an error naming it.
template <class T>
Result<void> readGroupField(const Json& group, std::size_t index, const char* key, T& out, const char* expected) {
  if (readField(group, key, out) == FieldRead::WrongType) {
    return fail(strf("routing group %zu: \"%s\" is not %s", index + 1, key, expected));
  }
  return ok();
}

Result<RoutingGroupItem> decodeGroup(const Json& group, std::size_t index) {
  if (!group.is_object()) return fail(strf("routing group %zu is not an object", index + 1));
  RoutingGroupItem item;
  for (Result<void> read : {readGroupField(group, index, "id", item.ID, "a string"),
                            readGroupField(group, index, "name", item.Name, "a string"),
                            readGroupField(group, index, "active", item.Active, "a boolean"),
                            readGroupField(group, index, "sort", item.Sort, "an integer"),
                            readGroupField(group, index, "url", item.Url, "a string"),
                            readGroupField(group, index, "isDefault", item.IsDefault, "a boolean")}) {
    if (!read) return std::unexpected(read.error());
  }
  const auto rules = group.find("rules");
  if (rules == group.end() || rules->is_null()) return item;
  if (!rules->is_array()) return fail(strf("routing group %zu: \"rules\" is not an array", index + 1));
  for (const Json& rule : *rules) {
    if (!rule.is_object()) return fail(strf("routing group %zu: a rule is not an object", index + 1));
    item.Rules.push_back(rule);
  }
  return item;
}

// Cleans the labels of every rule of every group; true when any changed.
bool cleanGroupRemarks(std::vector<RoutingGroupItem>& groups) {
  bool changed = false;
  for (RoutingGroupItem& group : groups) {
    if (cleanRuleRemarks(group.Rules)) changed = true;
  }
  return changed;
}

// The rules of a JSON array of objects; an error (the parser's or the shape's) otherwise.
Result<std::vector<Json>> decodeRuleArray(std::string_view text) {
  Result<Json> parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return fail("expected a JSON array of rule objects");
  std::vector<Json> rules;
  for (Json& rule : *parsed) {
    if (!rule.is_object()) return fail("expected a JSON array of rule objects");
    rules.push_back(std::move(rule));
  }
  return rules;
}

void writeEditorFileOrLog(const fs::path& path, const std::string& text) {
  if (auto written = platform::writeFileAtomic(path, text, editorFilePermissions()); !written) {
    logf("WARN: routing groups not saved: %s", written.error().message.c_str());
  }
}

// A group file that exists but cannot be read as groups is kept beside it before the shipped
// groups take its place, so that the user's hand edits are not lost.
void keepUnreadableGroupsFile(const fs::path& path, const std::string& text) {
  if (trimView(text).empty()) return;
  const fs::path kept = platform::withSuffix(path, kUnreadableGroupsSuffix);
  if (auto written = platform::writeFileAtomic(kept, text, editorFilePermissions()); !written) {
    logf("WARN: the unreadable routing groups could not be kept: %s", written.error().message.c_str());
    return;
  }
  logf("WARN: %s could not be read as routing groups; kept as %s, the shipped groups replace it",
       utf8Text(path).c_str(), utf8Text(kept).c_str());
}

// Where the routes text file goes: the user's Downloads folder, else "routes" in the
// application folder.
fs::path routesFolder(const fs::path& appDir) {
  if (std::optional<fs::path> downloads = platform::downloadsFolder()) {
    const std::optional<platform::FileInfo> info = platform::fileInfo(*downloads);
    if (info && info->kind == platform::FileKind::Directory) return *downloads;
  }
  const fs::path folder = appDir / kRoutesFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);  // a folder that cannot be made fails the write visibly
  return folder;
}

// The string entries of one list member of a rule, appended to `out`.
void appendStringEntries(const Json& rule, const char* key, std::vector<std::string>& out) {
  const auto it = rule.find(key);
  if (it == rule.end() || !it->is_array()) return;
  for (const Json& entry : *it) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
}

struct ImportedLists {
  std::vector<std::string> proxy, direct, block;
};

// A rule the core skips: "enabled" is false.
bool isDisabledRule(const Json& rule) {
  const auto enabled = rule.find("enabled");
  return enabled != rule.end() && enabled->is_boolean() && !enabled->get<bool>();
}

// The domain, IP and process entries of the enabled rules, by their exact outbound tag.
ImportedLists collectImportedLists(const std::vector<Json>& rules) {
  ImportedLists lists;
  for (const Json& rule : rules) {
    if (isDisabledRule(rule)) continue;
    std::string tag;
    readField(rule, "outboundTag", tag);
    std::vector<std::string>* target = tag == "proxy"    ? &lists.proxy
                                       : tag == "direct" ? &lists.direct
                                       : tag == "block"  ? &lists.block
                                                         : nullptr;
    if (target == nullptr) continue;
    for (const char* key : {"domain", "ip", "process"}) appendStringEntries(rule, key, *target);
  }
  return lists;
}

}  // namespace

Result<std::vector<RoutingGroupItem>> decodeRoutingGroups(std::string_view text) {
  Result<Json> parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return fail("expected a JSON array of routing groups");
  std::vector<RoutingGroupItem> groups;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    Result<RoutingGroupItem> group = decodeGroup((*parsed)[i], i);
    if (!group) return std::unexpected(group.error());
    groups.push_back(std::move(*group));
  }
  return groups;
}

std::string encodeRoutingGroups(const std::vector<RoutingGroupItem>& groups) {
  OrderedJson out = OrderedJson::array();
  for (const RoutingGroupItem& group : groups) {
    OrderedJson item = {{"id", group.ID}, {"name", group.Name}, {"active", group.Active},
                        {"sort", group.Sort}, {"url", group.Url}};
    if (group.IsDefault) item["isDefault"] = true;
    OrderedJson rules = OrderedJson::array();
    for (const Json& rule : group.Rules) rules.push_back(orderedRule(rule));
    item["rules"] = std::move(rules);
    out.push_back(std::move(item));
  }
  return toIndentedJson(out);
}

std::vector<RoutingGroupItem> defaultRoutingGroups(std::string_view customJson) {
  std::vector<Json> firstRules;
  if (!trimView(customJson).empty()) {
    if (Result<std::vector<Json>> custom = decodeRuleArray(trimView(customJson))) firstRules = std::move(*custom);
  }
  if (firstRules.empty()) firstRules = defaultRoutingRuleObjects();
  cleanRuleRemarks(firstRules);
  return {
      {.ID = "tavrix-tactical-core", .Name = "Tavrix Tactical Core (Обход блокировок РКН 2026)", .Active = true,
       .Sort = 0, .IsDefault = true, .Rules = std::move(firstRules)},
      {.ID = "ru-antizapret", .Name = "[RU] VPN только на заблокированное (Анти-запрет)", .Sort = 1,
       .Rules = domesticBypassPresetRules()},
      {.ID = "global-proxy", .Name = "Global Proxy (Весь интернет через VPN, кроме LAN)", .Sort = 2,
       .Rules = globalPresetRules()},
      {.ID = "gaming-direct", .Name = "Gaming Direct (Игры, Steam и Parsec напрямую)", .Sort = 3,
       .Rules = gamingPresetRules()},
  };
}

std::string acceptedDomainStrategy(std::string_view strategy) {
  for (std::string_view valid : {std::string_view("IPIfNonMatch"), std::string_view("AsIs"),
                                 std::string_view("IPOnDemand")}) {
    if (strategy == valid) return std::string(valid);
  }
  return std::string(kDefaultDomainStrategy);
}

std::string XrayManager::GetRoutingGroups() {
  std::lock_guard lock(mu);
  const fs::path path = appDir / kRoutingGroupsFileName;
  Result<std::string> text = platform::readFile(path);
  if (text && !trimView(*text).empty()) {
    Result<std::vector<RoutingGroupItem>> groups = decodeRoutingGroups(*text);
    if (groups && !groups->empty()) {
      if (!cleanGroupRemarks(*groups)) return std::move(*text);
      std::string cleaned = encodeRoutingGroups(*groups);
      writeEditorFileOrLog(path, cleaned);
      return cleaned;
    }
    if (!groups) keepUnreadableGroupsFile(path, *text);
  }
  std::string defaults = encodeRoutingGroups(defaultRoutingGroups(settings.CustomJson));
  writeEditorFileOrLog(path, defaults);
  return defaults;
}

Json XrayManager::SaveRoutingGroups(const std::string& text) {
  bool reload = false;
  {
    std::lock_guard lock(mu);
    Result<std::vector<RoutingGroupItem>> groups = decodeRoutingGroups(text);
    if (!groups) return errorResult("Неверный JSON: " + groups.error().message);
    cleanGroupRemarks(*groups);
    const std::string encoded = encodeRoutingGroups(*groups);
    if (auto written = platform::writeFileAtomic(appDir / kRoutingGroupsFileName, encoded, editorFilePermissions());
        !written) {
      return errorResult("Ошибка записи файла: " + written.error().message);
    }
    for (const RoutingGroupItem& group : *groups) {
      if (!group.Active) continue;
      if (auto adopted = adoptCustomRulesLocked(group.Rules); !adopted) {
        return errorResult("Ошибка записи файла: " + adopted.error().message);
      }
      break;
    }
    reload = isRunning;
  }
  if (reload) startHotReloadTask();
  return okResult();
}

std::string XrayManager::GetDomainStrategy() {
  std::lock_guard lock(mu);
  return settings.DomainStrategy.empty() ? std::string(kDefaultDomainStrategy) : settings.DomainStrategy;
}

Json XrayManager::SetDomainStrategy(const std::string& strategy) {
  bool reload = false;
  {
    std::lock_guard lock(mu);
    settings.DomainStrategy = acceptedDomainStrategy(strategy);
    saveSettings();
    reload = isRunning;
  }
  if (reload) startHotReloadTask();
  return okResult();
}

std::string XrayManager::ExportRoutingRules() {
  std::lock_guard lock(mu);
  if (trimView(settings.CustomJson).empty()) return defaultRoutingRules();
  std::string cleaned = cleanRemarksInRulesJson(settings.CustomJson);
  if (cleaned != settings.CustomJson) {
    settings.CustomJson = cleaned;
    saveSettings();
  }
  return cleaned;
}

Json XrayManager::ImportRoutingRules(const std::string& text) {
  std::size_t count = 0;
  bool reload = false;
  {
    std::lock_guard lock(mu);
    Result<std::vector<Json>> rules = decodeRuleArray(text);
    if (!rules) return errorResult("Неверный формат JSON: " + rules.error().message);
    cleanRuleRemarks(*rules);
    if (auto adopted = adoptCustomRulesLocked(*rules); !adopted) {
      return errorResult("Ошибка записи файла: " + adopted.error().message);
    }
    count = rules->size();
    reload = isRunning;
  }
  if (reload) startHotReloadTask();
  return Json{{"status", "ok"}, {"success", true}, {"rulesCount", count}};
}

Result<void> XrayManager::adoptCustomRulesLocked(const std::vector<Json>& rules) {
  const std::string text = toIndentedJson(Json(rules));
  // The core reads this file before the groups: a copy that stayed behind would keep the old rules.
  if (auto written = platform::writeFileAtomic(appDir / kCustomRoutesFileName, text, editorFilePermissions());
      !written) {
    return std::unexpected(written.error());
  }
  const ImportedLists lists = collectImportedLists(rules);
  settings.CustomProxy = join(lists.proxy, "\n");
  settings.CustomDirect = join(lists.direct, "\n");
  settings.CustomBlock = join(lists.block, "\n");
  settings.CustomJson = text;
  settings.RoutingMode = std::string(kRoutingCustom);
  saveSettings();
  return ok();
}

Json XrayManager::SaveRoutesFile(const std::string& text) {
  // appDir is fixed: the write needs no lock, and the shell's window opens without holding one.
  const fs::path folder = routesFolder(appDir);
  const fs::path file = folder / kRoutesFileName;
  if (auto written = platform::writeFileAtomic(file, text, editorFilePermissions()); !written) {
    return errorResult(written.error().message);
  }
  openPathOrStart(folder, "explorer.exe");
  return Json{{"status", "ok"}, {"path", utf8Text(file)}};
}

}  // namespace tavrix
