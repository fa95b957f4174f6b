// The routing groups store: the shipped groups and rule lists, label clean-up, saving, import and
// export of the custom rules, the domain strategy and the routes text file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/text.h"
#include "coreconfig/routing_groups.h"
#include "manager/xray_manager.h"
#include "model/routing_rules.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "support/temp_dir.h"
#include "winnet/system_proxy.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The list member of a rule that is not "outboundTag", "enabled" or "remarks".
std::string matcherOf(const Json& rule) {
  std::string matcher;
  for (const auto& [key, value] : rule.items()) {
    if (key != "outboundTag" && key != "enabled" && key != "remarks") {
      EXPECT_TRUE(matcher.empty()) << "a second matcher in " << rule.dump();
      matcher = key;
    }
  }
  return matcher;
}

std::size_t matcherSize(const Json& rule) {
  const Json& value = rule.at(matcherOf(rule));
  return value.is_array() ? value.size() : 1;
}

// The file's identity and content: a rewrite (a new file renamed into place) changes the inode.
struct FileSnapshot {
  bool exists = false;
  ino_t inode = 0;
  std::string bytes;
  bool operator==(const FileSnapshot&) const = default;
};

FileSnapshot snapshotOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto bytes = platform::readFile(path);
  return {true, st.st_ino, bytes ? *bytes : std::string()};
}

class RoutingGroupsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m->connectionHooks.hotReloadRouting = [this]() -> Result<void> {
      ++reloads;
      return ok();
    };
  }
  void TearDown() override { m->shutdownForTests(); }

  fs::path appFile(const char* name) const { return m->appDir / name; }
  std::string readApp(const char* name) const {
    auto text = platform::readFile(appFile(name));
    return text ? *text : std::string();
  }
  void writeApp(const char* name, const std::string& text) const {
    ASSERT_TRUE(platform::writeFile(appFile(name), text).has_value());
  }
  AppSettings settingsNow() {
    std::lock_guard lock(m->mu);
    return m->settings;
  }
  void setSettings(const std::function<void(AppSettings&)>& change) {
    std::lock_guard lock(m->mu);
    change(m->settings);
  }
  void setConnected(bool connected) {
    std::lock_guard lock(m->mu);
    m->isRunning = connected;
  }
  // The settings as "settings.json" holds them now.
  Json settingsOnDisk() const {
    auto text = platform::readFile(settingsFilePath(m->appDir));
    return text ? Json::parse(*text) : Json();
  }
  // Lets the started reload tasks run to their end.
  int reloadsAfterTasks() {
    m->shutdownForTests();
    return reloads.load();
  }

  testing::ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
  std::atomic<int> reloads{0};
};

TEST(RoutingRuleListsTest, TheDefaultListAndThePresetsHaveTheirShippedShape) {
  const Json rules = Json::parse(defaultRoutingRules());
  ASSERT_EQ(rules.size(), 29u);
  EXPECT_EQ(rules, Json(defaultRoutingRuleObjects()));
  // Rule number (1-based), matcher, outbound, entry count.
  const struct {
    std::size_t number;
    const char* matcher;
    const char* outbound;
    std::size_t entries;
  } shape[] = {
      {1, "ip", "direct", 8},       {2, "domain", "direct", 5},   {3, "protocol", "direct", 1},
      {4, "process", "direct", 8},  {5, "domain", "proxy", 23},   {6, "ip", "proxy", 1},
      {7, "domain", "proxy", 7},    {8, "process", "proxy", 5},   {9, "ip", "proxy", 9},
      {10, "domain", "proxy", 6},   {11, "ip", "proxy", 12},      {12, "process", "proxy", 2},
      {13, "domain", "proxy", 47},  {14, "process", "proxy", 8},  {15, "process", "direct", 8},
      {16, "ip", "direct", 4},      {17, "process", "proxy", 10}, {18, "domain", "proxy", 10},
      {19, "ip", "proxy", 9},       {20, "process", "direct", 34}, {21, "domain", "direct", 20},
      {22, "process", "direct", 4}, {23, "domain", "proxy", 7},   {24, "domain", "direct", 1},
      {25, "ip", "direct", 7},      {26, "domain", "direct", 30}, {27, "domain", "block", 1},
      {28, "ip", "direct", 1},      {29, "ip", "proxy", 2},
  };
  for (const auto& expected : shape) {
    const Json& rule = rules.at(expected.number - 1);
    SCOPED_TRACE(rule.dump());
    EXPECT_EQ(matcherOf(rule), expected.matcher);
    EXPECT_EQ(rule.at("outboundTag"), expected.outbound);
    EXPECT_EQ(matcherSize(rule), expected.entries);
    EXPECT_EQ(rule.at("enabled"), true);
    EXPECT_TRUE(rule.at("remarks").is_string());
  }
  EXPECT_EQ(rules[0].at("remarks"), "1. Локальные IP и loopback (127.0.0.1) строго напрямую");
  EXPECT_EQ(rules[28].at("remarks"), "Всё остальное через VPN");

  const struct {
    const char* name;
    std::vector<Json> rules;
    std::vector<std::size_t> entries;  // per rule
  } presets[] = {
      {"domestic bypass", domesticBypassPresetRules(), {5, 4, 1, 8, 1, 12, 1, 10, 1}},
      {"global", globalPresetRules(), {5, 4, 1, 8, 1}},
      {"gaming", gamingPresetRules(), {5, 27, 9, 2, 1, 4, 1}},
  };
  for (const auto& preset : presets) {
    SCOPED_TRACE(preset.name);
    std::vector<std::size_t> sizes;
    for (const Json& rule : preset.rules) {
      sizes.push_back(matcherSize(rule));
      EXPECT_EQ(rule.at("enabled"), true);
    }
    EXPECT_THAT(sizes, ElementsAreArray(preset.entries));
    EXPECT_EQ(preset.rules.back().at("network"), "tcp,udp");
  }
}

TEST(RoutingRuleListsTest, RemarkSuffixesAreRemovedInAnyLetterCase) {
  const struct {
    const char* remarks;
    const char* cleaned;
  } cases[] = {
      {"Steam (Копия) (IP)", "Steam"},
      {"Steam (копия)(ip)", "Steam"},
      {"Discord (COPY)", "Discord"},
      {"Игры (ДОМЕНЫ) напрямую (Протоколы)", "Игры напрямую"},
      {"Торренты\t(Процессы)  ", "Торренты"},
      {"(IP)", ""},
      {"1. Локальные IP и loopback (127.0.0.1) строго напрямую", "1. Локальные IP и loopback (127.0.0.1) строго напрямую"},
      {"Сервер (Копия", "Сервер (Копия"},
      {"Заметка (copy of)", "Заметка (copy of)"},
      {"  plain  ", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRemarksString(c.remarks), c.cleaned) << c.remarks;
}

TEST_F(RoutingGroupsStoreTest, FirstRunWritesTheFourShippedGroups) {
  const Json customRules = Json::array({Json{{"outboundTag", "direct"}, {"domain", {"domain:own.test"}},
                                             {"remarks", "Своё (Копия)"}}});
  const struct {
    const char* name;
    std::string customJson;
    Json firstRules;
  } cases[] = {
      {"blank custom rules", "  ", Json::parse(defaultRoutingRules())},
      {"custom rules", customRules.dump(),
       Json::array({Json{{"outboundTag", "direct"}, {"domain", {"domain:own.test"}}, {"remarks", "Своё"}}})},
      {"custom rules that are no array", "{}", Json::parse(defaultRoutingRules())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(appFile(kRoutingGroupsFileName), ec);
    setSettings([&](AppSettings& s) { s.CustomJson = c.customJson; });

    const std::string text = m->GetRoutingGroups();
    EXPECT_EQ(readApp(kRoutingGroupsFileName), text) << "written to disk";
    const Json groups = Json::parse(text);
    ASSERT_EQ(groups.size(), 4u);
    const struct {
      const char* id;
      bool active;
      bool isDefault;
      std::size_t rules;
    } expected[] = {{"tavrix-tactical-core", true, true, c.firstRules.size()},
                    {"ru-antizapret", false, false, 9},
                    {"global-proxy", false, false, 5},
                    {"gaming-direct", false, false, 7}};
    for (std::size_t i = 0; i < 4; ++i) {
      const Json& group = groups[i];
      EXPECT_EQ(group.at("id"), expected[i].id);
      EXPECT_EQ(group.at("active"), expected[i].active);
      EXPECT_EQ(group.at("sort"), static_cast<int>(i));
      EXPECT_EQ(group.at("url"), "");
      EXPECT_EQ(group.contains("isDefault"), expected[i].isDefault) << "left out when false";
      EXPECT_EQ(group.at("rules").size(), expected[i].rules);
    }
    EXPECT_EQ(groups[0].at("name"), "Tavrix Tactical Core (Обход блокировок РКН 2026)");
    EXPECT_EQ(groups[0].at("rules"), c.firstRules);
  }
}

TEST_F(RoutingGroupsStoreTest, TheFileKeepsItsMemberOrderAndIndentation) {
  const std::string text = m->GetRoutingGroups();
  const OrderedJson ordered = OrderedJson::parse(text);
  std::vector<std::string> groupKeys, ruleKeys;
  for (const auto& [key, value] : ordered[0].items()) groupKeys.push_back(key);
  for (const auto& [key, value] : ordered[0]["rules"][0].items()) ruleKeys.push_back(key);
  EXPECT_THAT(groupKeys, ElementsAre("id", "name", "active", "sort", "url", "isDefault", "rules"));
  EXPECT_THAT(ruleKeys, ElementsAre("enabled", "ip", "outboundTag", "remarks"));
  EXPECT_THAT(text, StartsWith("[\n  {\n    \"id\": \"tavrix-tactical-core\",\n"));
}

TEST_F(RoutingGroupsStoreTest, ReadingCleansSuffixedRemarksAndRewritesTheFile) {
  const std::string suffixed =
      R"([{"id":"g","name":"G","active":true,"sort":0,"url":"","rules":[)"
      R"j({"outboundTag":"direct","ip":["10.0.0.0/8"],"remarks":"LAN (Копия) (IP)","x-own":1}]}])j";
  writeApp(kRoutingGroupsFileName, suffixed);
  const std::string cleaned = m->GetRoutingGroups();
  const Json groups = Json::parse(cleaned);
  EXPECT_EQ(groups[0]["rules"][0]["remarks"], "LAN");
  EXPECT_EQ(groups[0]["rules"][0]["x-own"], 1) << "members the client does not know are kept";
  EXPECT_EQ(readApp(kRoutingGroupsFileName), cleaned) << "the file is rewritten";

  // A clean file is answered as it stands and not written again.
  const FileSnapshot before = snapshotOf(appFile(kRoutingGroupsFileName));
  EXPECT_EQ(m->GetRoutingGroups(), cleaned);
  EXPECT_EQ(snapshotOf(appFile(kRoutingGroupsFileName)), before);
}

TEST_F(RoutingGroupsStoreTest, AnUnreadableGroupsFileIsKeptAsideBeforeTheShippedGroupsReplaceIt) {
  const std::string broken = R"([{"id": "mine", "active": "yes"}])";
  writeApp(kRoutingGroupsFileName, broken);
  const Json groups = Json::parse(m->GetRoutingGroups());
  EXPECT_EQ(groups[0]["id"], "tavrix-tactical-core");
  EXPECT_EQ(platform::readFile(platform::withSuffix(appFile(kRoutingGroupsFileName), ".unreadable")).value_or(""),
            broken);
}

TEST_F(RoutingGroupsStoreTest, SavingGroupsStoresTheActiveGroupsRules) {
  const Json first = Json::array({Json{{"outboundTag", "proxy"}, {"domain", {"domain:first.test"}}}});
  const Json second = Json::array({Json{{"outboundTag", "direct"}, {"domain", {"domain:second.test"}},
                                        {"remarks", "Второй (copy)"}, {"enabled", true}}});
  const auto groupsText = [&](bool firstActive, bool secondActive) {
    return Json::array({Json{{"id", "a"}, {"name", "A"}, {"active", firstActive}, {"sort", 0}, {"rules", first}},
                        Json{{"id", "b"}, {"name", "B"}, {"active", secondActive}, {"sort", 1}, {"rules", second}}})
        .dump();
  };
  Json secondCleaned = second;
  secondCleaned[0]["remarks"] = "Второй";
  const struct {
    const char* name;
    std::string text;
    const char* error;         // a prefix; nullptr for success
    bool groupsWritten;
    std::optional<Json> customRules;  // what CustomJson and "custom_routes.json" then hold
  } cases[] = {
      {"none active", groupsText(false, false), nullptr, true, std::nullopt},
      {"the second active", groupsText(false, true), nullptr, true, secondCleaned},
      {"not JSON", "[{", "Неверный JSON: ", false, std::nullopt},
      {"a member of the wrong type", R"([{"id":"a","active":"yes"}])", "Неверный JSON: ", false, std::nullopt},
      {"not an array", R"({"id":"a"})", "Неверный JSON: ", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const char* name : {kRoutingGroupsFileName, kCustomRoutesFileName, "settings.json"}) fs::remove(appFile(name), ec);
    setSettings([](AppSettings& s) {
      s.RoutingMode = "smart";
      s.CustomJson = "[]";
    });

    const Json result = m->SaveRoutingGroups(c.text);
    if (c.error) {
      EXPECT_EQ(result.at("status"), "error");
      EXPECT_THAT(result.at("error").get<std::string>(), StartsWith(c.error));
    } else {
      EXPECT_EQ(result, (Json{{"status", "ok"}, {"success", true}}));
    }
    EXPECT_EQ(fs::exists(appFile(kRoutingGroupsFileName)), c.groupsWritten);
    if (c.groupsWritten) {
      const Json saved = Json::parse(readApp(kRoutingGroupsFileName));
      EXPECT_EQ(saved[1]["rules"], secondCleaned) << "labels are cleaned on saving";
    }
    const AppSettings s = settingsNow();
    if (c.customRules) {
      EXPECT_EQ(Json::parse(s.CustomJson), *c.customRules);
      EXPECT_EQ(Json::parse(readApp(kCustomRoutesFileName)), *c.customRules);
      EXPECT_EQ(s.RoutingMode, "custom");
      EXPECT_EQ(settingsOnDisk().at("routingMode"), "custom");
    } else {
      EXPECT_EQ(s.CustomJson, "[]");
      EXPECT_EQ(s.RoutingMode, "smart");
      EXPECT_FALSE(fs::exists(appFile(kCustomRoutesFileName)));
      EXPECT_FALSE(fs::exists(settingsFilePath(m->appDir))) << "the settings are not saved";
    }
  }
  EXPECT_EQ(reloadsAfterTasks(), 0) << "nothing is reloaded while disconnected";
}

TEST_F(RoutingGroupsStoreTest, ADisabledOrDeletedDirectRuleLeavesTheBypassList) {
  const Json kept = Json{{"outboundTag", "direct"}, {"domain", {"domain:kept.test"}}};
  const Json gone = Json{{"outboundTag", "direct"}, {"domain", {"domain:gone.test"}}};
  Json disabled = gone;
  disabled["enabled"] = false;
  const auto activeGroup = [](const Json& rules) {
    return Json::array({Json{{"id", "a"}, {"name", "A"}, {"active", true}, {"sort", 0}, {"rules", rules}}}).dump();
  };
  const struct {
    const char* name;
    Json rules;
  } cases[] = {
      {"disabled", Json::array({kept, disabled})},
      {"deleted", Json::array({kept})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m->SaveRoutingGroups(activeGroup(Json::array({kept, gone}))).at("status"), "ok");
    EXPECT_EQ(settingsNow().CustomDirect, "domain:kept.test\ndomain:gone.test");

    ASSERT_EQ(m->SaveRoutingGroups(activeGroup(c.rules)).at("status"), "ok");
    const AppSettings s = settingsNow();
    EXPECT_EQ(s.CustomDirect, "domain:kept.test");
    EXPECT_EQ(settingsOnDisk().at("customDirect"), "domain:kept.test");
    for (const std::string& entry : directRulesBypassEntries(s.CustomDirect)) {
      EXPECT_THAT(entry, Not(HasSubstr("gone.test")));
    }
  }
}

TEST_F(RoutingGroupsStoreTest, ChangesWhileConnectedAreAppliedByAHotReload) {
  setConnected(true);
  EXPECT_EQ(m->SaveRoutingGroups(R"([{"id":"a","active":true,"rules":[{"outboundTag":"proxy","port":"443"}]}])")
                .at("status"),
            "ok");
  EXPECT_EQ(m->SetDomainStrategy("AsIs").at("status"), "ok");
  EXPECT_EQ(m->ImportRoutingRules(R"([{"outboundTag":"proxy","port":"443"}])").at("status"), "ok");
  EXPECT_EQ(m->SaveRoutingGroups("not json").at("status"), "error");
  EXPECT_EQ(m->ImportRoutingRules("not json").at("status"), "error");
  EXPECT_EQ(reloadsAfterTasks(), 3) << "one per stored change, none for a refused one";
}

TEST_F(RoutingGroupsStoreTest, ImportFillsTheCustomListsAndReplacesTheRoutesFile) {
  const Json fileRules = Json::array({Json{{"outboundTag", "proxy"}, {"domain", {"domain:from-file.test"}}}});
  writeApp(kCustomRoutesFileName, fileRules.dump());
  const Json imported = Json::array({
      Json{{"outboundTag", "proxy"}, {"domain", {"domain:p.test", 7}}, {"ip", {"203.0.113.0/24"}},
           {"process", {"p.exe"}}, {"remarks", "Прокси (Копия)"}},
      Json{{"outboundTag", "direct"}, {"ip", {"198.51.100.1"}}, {"domain", {"domain:d.test"}}, {"enabled", false}},
      Json{{"outboundTag", "block"}, {"domain", {"domain:ads.test"}}},
      Json{{"outboundTag", "Proxy"}, {"domain", {"domain:capital.test"}}},
      Json{{"outboundTag", "direct"}, {"port", "443"}},
  });
  const Json result = m->ImportRoutingRules(imported.dump());
  EXPECT_EQ(result, (Json{{"status", "ok"}, {"success", true}, {"rulesCount", 5}}));

  const AppSettings s = settingsNow();
  EXPECT_EQ(s.CustomProxy, "domain:p.test\n203.0.113.0/24\np.exe");
  EXPECT_EQ(s.CustomDirect, "") << "a disabled rule adds no entries";
  EXPECT_EQ(s.CustomBlock, "domain:ads.test");
  EXPECT_EQ(s.RoutingMode, "custom");
  Json cleaned = imported;
  cleaned[0]["remarks"] = "Прокси";
  EXPECT_EQ(Json::parse(s.CustomJson), cleaned);
  EXPECT_EQ(s.CustomJson, toIndentedJson(cleaned));
  EXPECT_EQ(settingsOnDisk().at("customProxy"), s.CustomProxy);

  std::lock_guard lock(m->mu);
  EXPECT_EQ(Json(m->GetActiveRoutingRules()), cleaned) << "the imported list replaces the earlier routes file";
}

TEST_F(RoutingGroupsStoreTest, ARefusedImportChangesNothing) {
  setSettings([](AppSettings& s) {
    s.CustomJson = "[]";
    s.CustomProxy = "domain:kept.test";
    s.RoutingMode = "smart";
  });
  const AppSettings before = settingsNow();
  for (const char* text : {R"({"outboundTag":"proxy"})", "not json", "[1, 2]", R"([{"outboundTag":"proxy"}, null])"}) {
    SCOPED_TRACE(text);
    const Json result = m->ImportRoutingRules(text);
    EXPECT_EQ(result.at("status"), "error");
    EXPECT_THAT(result.at("error").get<std::string>(), StartsWith("Неверный формат JSON: "));
    EXPECT_EQ(settingsNow(), before);
    EXPECT_FALSE(fs::exists(settingsFilePath(m->appDir)));
  }
}

TEST_F(RoutingGroupsStoreTest, OnlyTheThreeDomainStrategiesAreStoredAsWritten) {
  setSettings([](AppSettings& s) { s.DomainStrategy.clear(); });
  EXPECT_EQ(m->GetDomainStrategy(), "IPIfNonMatch") << "empty reads as the default";
  const struct {
    const char* value;
    const char* stored;
  } cases[] = {{"AsIs", "AsIs"},         {"asis", "IPIfNonMatch"},         {"IPOnDemand", "IPOnDemand"},
               {"", "IPIfNonMatch"},     {"garbage", "IPIfNonMatch"},      {"IPIfNonMatch", "IPIfNonMatch"},
               {" AsIs", "IPIfNonMatch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setSettings([](AppSettings& s) { s.DomainStrategy = "AsIs"; });
    EXPECT_EQ(m->SetDomainStrategy(c.value), (Json{{"status", "ok"}, {"success", true}}));
    EXPECT_EQ(m->GetDomainStrategy(), c.stored);
    EXPECT_EQ(settingsOnDisk().at("domainStrategy"), c.stored);
  }
}

TEST_F(RoutingGroupsStoreTest, ExportCleansTheStoredListOrAnswersTheDefaultList) {
  const std::string suffixed = R"j([{"outboundTag":"proxy","domain":["domain:x.test"],"remarks":"X (Копия) (Домены)"}])j";
  const struct {
    const char* name;
    std::string stored;
    std::string exported;
    std::string storedAfter;
  } cases[] = {
      {"blank", " \n", defaultRoutingRules(), " \n"},
      {"suffixed labels", suffixed,
       toIndentedJson(Json::parse(R"([{"outboundTag":"proxy","domain":["domain:x.test"],"remarks":"X"}])")),
       toIndentedJson(Json::parse(R"([{"outboundTag":"proxy","domain":["domain:x.test"],"remarks":"X"}])"))},
      {"clean labels", R"([{"remarks":"X"}])", R"([{"remarks":"X"}])", R"([{"remarks":"X"}])"},
      {"not JSON", "not json", "not json", "not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setSettings([&](AppSettings& s) { s.CustomJson = c.stored; });
    EXPECT_EQ(m->ExportRoutingRules(), c.exported);
    EXPECT_EQ(settingsNow().CustomJson, c.storedAfter);
  }
}

TEST_F(RoutingGroupsStoreTest, TheRoutesFileGoesToDownloadsOrTheRoutesFolderAndItsFolderIsOpened) {
  const fs::path downloads = sim::userProfile() / "Downloads";
  const struct {
    const char* name;
    bool shellFolders;
    std::optional<std::intptr_t> shellOpenResult;
    fs::path folder;
    bool explorerStarted;
  } cases[] = {
      {"Downloads", true, std::nullopt, downloads, false},
      {"no known folder", false, std::nullopt, m->appDir / "routes", false},
      {"the shell cannot open it", true, 2, downloads, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::setShellFolderAvailable(c.shellFolders);
    sim::setShellOpenResult(c.shellOpenResult);
    const std::size_t shellBefore = sim::shellExecutes().size();
    const std::size_t startsBefore = sim::detachedStarts().size();
    const std::string text = std::string("domain:routes.test\n") + c.name;

    const Json result = m->SaveRoutesFile(text);
    const fs::path file = c.folder / "tavrix_routes.txt";
    EXPECT_EQ(result, (Json{{"status", "ok"}, {"path", file.string()}}));
    EXPECT_EQ(platform::readFile(file).value_or(""), text);
    const auto opened = sim::shellExecutes();
    ASSERT_EQ(opened.size(), shellBefore + 1);
    EXPECT_EQ(opened.back().verb, "open");
    EXPECT_EQ(opened.back().file, c.folder.string());
    const auto starts = sim::detachedStarts();
    ASSERT_EQ(starts.size(), startsBefore + (c.explorerStarted ? 1 : 0));
    if (c.explorerStarted) {
      EXPECT_EQ(starts.back().program, "explorer.exe");
      EXPECT_THAT(starts.back().args, ElementsAre(c.folder.string()));
    }
  }
  sim::setShellFolderAvailable(true);
  sim::setShellOpenResult(std::nullopt);
}

TEST_F(RoutingGroupsStoreTest, AFailedRoutesFileWriteIsReported) {
  // A folder where the file should go: the write cannot replace it.
  fs::create_directories(sim::userProfile() / "Downloads" / "tavrix_routes.txt");
  const Json result = m->SaveRoutesFile("text");
  EXPECT_EQ(result.at("status"), "error");
  EXPECT_THAT(result.at("error").get<std::string>(), HasSubstr("tavrix_routes.txt"));
}

TEST_F(RoutingGroupsStoreTest, LoadedSettingsHaveTheirCustomRuleLabelsCleaned) {
  setSettings([](AppSettings& s) { s.CustomJson = R"j([{"outboundTag":"proxy","remarks":"Y (copy) (IP)"}])j"; });
  {
    std::lock_guard lock(m->mu);
    m->saveSettings();
  }
  m->shutdownForTests();
  std::shared_ptr<XrayManager> reloaded = NewXrayManager();
  std::lock_guard lock(reloaded->mu);
  EXPECT_EQ(Json::parse(reloaded->settings.CustomJson), Json::parse(R"([{"outboundTag":"proxy","remarks":"Y"}])"));
}

}  // namespace
}  // namespace tavrix
