// The functions of the main page that need no running core: the binding table, the shapes of the
// forwards, server choice, the subscription key, links, the clipboard and window readiness.
#include "shell/backend_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/app_version.h"
#include "manager/main_page.h"
#include "model/routing_rules.h"
#include "model/settings.h"
#include "platform/clipboard.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "profile/build_profile.h"
#include "shell/new_manager.h"
#include "shell/process_state.h"
#include "subscription/fetch.h"
#include "subscription/sub_info.h"
#include "subscription/subscription_test_data.h"
#include "support/fake_webview.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;

// A view that keeps the functions bound into it, in binding order.
class BackendApiBindingView : public FakeWebView {
 public:
  BackendApiBindingView() : FakeWebView(0, 0) {}
  // A second binding under the same name replaces the stored function but still adds to names, so
  // a duplicate shows up in the order check instead of disappearing in the map.
  void bind(std::string_view name, platform::BoundFunction fn) override {
    names.emplace_back(name);
    functions[std::string(name)] = std::move(fn);
  }
  // Passing the function on to bind keeps it in names and functions too. A background function can
  // therefore be called like any other here, directly on the test's thread, and inBackground is
  // just a record of how it was bound.
  void bindBackground(std::string_view name, platform::BoundFunction fn) override {
    inBackground.emplace_back(name);
    bind(name, std::move(fn));
  }
  std::vector<std::string> names;
  std::vector<std::string> inBackground;  // the functions that run on a task, not the UI thread
  std::map<std::string, platform::BoundFunction> functions;
};

// The part after "#" becomes the server's name, which lets tests tell servers apart:
// backendApiShareLink("Solo") is later listed as "Solo".
std::string backendApiShareLink(const std::string& name) {
  return "vless://" + kUser + "@h1.example:443?security=reality&pbk=K&sni=s.example#" + name;
}

// Keys come in the object's own iteration order. Comparing two results therefore checks that two
// records have the same members, whatever their values are.
std::vector<std::string> backendApiKeys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Gives each test a manager and a page API on a simulated host, and collects the scripts sent to
// the page. Tests either call the API directly or bind it into a BackendApiBindingView and go
// through the page's function names with JSON arguments.
class BackendApiTest : public ::testing::Test {
 protected:
  // The runner is global to the program and captures this fixture, so TearDown has to take it away
  // again. The lock is there because a script may be sent from a background task while the test
  // reads the list.
  void SetUp() override {
    setMainPageScriptRunner([this](std::string_view script) {
      std::lock_guard lock(scriptsMu_);
      scripts_.emplace_back(script);
    });
  }
  // The order matters. Background tasks still use the manager, so they are waited for first; then
  // the manager is shut down; the script runner goes last, because either of the earlier steps may
  // still send a script into this fixture.
  void TearDown() override {
    EXPECT_TRUE(api->waitForBackgroundTasks(30s));
    m->shutdownForTests();
    setMainPageScriptRunner({});
  }
  // Returns a copy, so the caller can examine it after the lock is released.
  std::vector<std::string> pageScripts() {
    std::lock_guard lock(scriptsMu_);
    return scripts_;
  }
  // Reads the field in the manager itself, not the API's answer, so a test can compare what was
  // stored with what was reported. It takes the manager's mutex, so the caller must not be holding
  // it.
  std::string storedKey() {
    std::lock_guard lock(m->mu);
    return m->settings.SubURL;
  }

  // Members are built from top to bottom: the simulated host must exist before the manager is
  // created on it, and the API needs the manager. They are destroyed in the reverse order.
  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
  std::shared_ptr<BackendAPI> api = BackendAPI::create(m);

 private:
  std::mutex scriptsMu_;
  std::vector<std::string> scripts_;
};

TEST_F(BackendApiTest, UpdateFunctionsAnswerWithTheirRecordsAndTellThePageOfAStagedBuild) {
  BackendApiBindingView view;
  BindBackendAPI(view, api);
  // The numbers agree with each other: 5 of 40 is 12.5 percent. The text fields are not set, and
  // the answer still carries them as empty strings.
  m->setUpdateProgress(UpdateProgress{.Status = "downloading", .Percent = 12.5, .Downloaded = 5, .Total = 40});
  EXPECT_EQ(view.functions["api_getUpdateProgress"](Json::array()),
            (Json{{"status", "downloading"}, {"percent", 12.5}, {"downloaded", 5}, {"total", 40}, {"speedStr", ""},
                  {"downloadedStr", ""}, {"totalStr", ""}}))
      << "an empty error and a false isStaged are left out";
  EXPECT_EQ(view.functions["api_cancelUpdate"](Json::array()), (Json{{"status", "cancelled"}, {"success", true}}));
  // The page is told "cancelled" once, while the stored progress goes back to "idle", so a later
  // poll does not report the cancellation again.
  EXPECT_EQ(m->GetUpdateProgress().Status, "idle");
  EXPECT_EQ(view.functions["api_skipUpdate"](Json::array({186})), (Json{{"status", "ok"}}));
  EXPECT_EQ(m->GetSettings().SkippedVersion, 186);
  // The quotes inside the version check the escaping: 1.0."186" must reach the script as \"186\"
  // within a quoted string, or the version would end the string early and break the script. The
  // build number is passed as a plain number.
  m->notifyUpdateStaged("1.0.\"186\"", 186);
  EXPECT_THAT(pageScripts(), Contains("window.onUpdateStaged && window.onUpdateStaged(\"1.0.\\\"186\\\"\", 186);"));
}

TEST_F(BackendApiTest, BindsThePageFunctionsInTheirOrder) {
  BackendApiBindingView view;
  BindBackendAPI(view, api);
  const std::vector<std::string> expected = {
      "api_getRoutingGroups", "api_saveRoutingGroups", "api_getDomainStrategy", "api_setDomainStrategy",
      "api_saveRoutesFile", "api_getRoutingPreset", "api_exportRoutingRules", "api_importRoutingRules",
      "api_openRoutingWindow", "api_updateGeoDatabases", "api_syncRemoteSmartRules", "api_connect",
      "api_disconnect", "api_selectServer",
      "api_windowReady", "api_getServers", "api_refreshPings", "api_getSubUrl",
      "api_saveSubUrl", "api_clearSub", "api_isRunning", "api_switchProxyMode", "api_isAutoConnecting",
      "api_getSubInfo", "api_checkClockSkew", "api_checkLiveIP", "api_getPublicIP",
      "api_getRealTraffic", "api_getStats", "api_refreshSubscription", "api_getAppVersion",
      "api_browseProcessFile", "api_getRunningProcesses", "api_showNotification", "api_getClipboard", "api_copyToClipboard", "api_getSettings", "api_saveSettings",
      "api_openLogsFolder", "api_openLatestLog", "api_getLatestLog", "api_openExternalUrl",
      "api_openUrl", "api_forceRefreshLiveIP", "api_isAdmin", "api_restartAsAdmin",
      "api_getSniOptions", "api_exportSettingsBackup", "api_importSettingsBackup",
      "api_runNetworkDiagnostic", "api_repairNetwork", "api_diagnoseRouting", "api_launchExternalRouteTest",
      "api_measureDnsPings",
      "api_checkUpdate", "api_skipUpdate", "api_performUpdate", "api_cancelUpdate", "api_getUpdateProgress"};
  // The comparison covers order and length as well as names, so a function that is added, removed,
  // moved or bound twice fails here until the list above is changed with it.
  EXPECT_THAT(view.names, ElementsAreArray(expected));

  EXPECT_EQ(view.functions["api_getAppVersion"](Json::array()), Json(std::string(kAppVersion)));
  EXPECT_EQ(view.functions["api_getAppVersion"](Json::array()), Json("1.0.185"));
  // Arguments are checked as a typed host does: count and type.
  EXPECT_THROW(view.functions["api_getAppVersion"](Json::array({1})), std::exception);
  // The argument is a string where a server index is expected; the next line leaves out an
  // argument that is required. Both must throw before anything is selected or connected.
  EXPECT_THROW(view.functions["api_selectServer"](Json::array({"first"})), std::exception);
  EXPECT_THROW(view.functions["api_connect"](Json::array()), std::exception);
}

TEST_F(BackendApiTest, TheKeyAndItsResetWaitOnTheNetworkAndTheStopOffTheUiThread) {
  BackendApiBindingView view;
  BindBackendAPI(view, api);
  // These calls may wait for a download or for the connection to stop. Bound with plain bind they
  // would hold up the window for that time. Reading the stored key has no such wait, so the check
  // below expects it to stay out of the background list.
  for (const char* name : {"api_saveSubUrl", "api_clearSub", "api_switchProxyMode", "api_refreshSubscription"}) {
    EXPECT_THAT(view.inBackground, Contains(name));
  }
  EXPECT_THAT(view.inBackground, ::testing::Not(Contains("api_getSubUrl")));
}

TEST_F(BackendApiTest, SimpleFunctionsAnswerWithTheirShapes) {
  sim::setAdmin(true);
  BackendApiBindingView view;
  BindBackendAPI(view, api);
  // Both records are taken before any function is called, and serve as the expected values for a
  // manager that has no key and no connection.
  const Json subInfo = subInfoToJson(m->GetSubInfo());
  const Json traffic = toJson(m->GetRealTraffic());
  const Json statusOk = {{"status", "ok"}};
  // The rows run in order on one manager and some depend on earlier ones: the clipboard is written
  // before it is read, and the file picker is called twice to use up its one prepared answer.
  struct Case {
    const char* name;
    Json args;
    Json expected;
  } cases[] = {
      {"api_getAppVersion", Json::array(), "1.0.185"},
      {"api_isRunning", Json::array(), false},
      {"api_isAutoConnecting", Json::array(), false},
      {"api_getSubUrl", Json::array(), ""},
      {"api_getSubInfo", Json::array(), subInfo},
      {"api_openLogsFolder", Json::array(), statusOk},
      {"api_openLatestLog", Json::array(), statusOk},
      {"api_openExternalUrl", Json::array({"mailto:x@example.com"}), statusOk},
      {"api_openUrl", Json::array({""}), statusOk},
      {"api_isAdmin", Json::array(), true},
      {"api_restartAsAdmin", Json::array(), true},
      {"api_copyToClipboard", Json::array({"ключ"}), true},
      {"api_getClipboard", Json::array(), "ключ"},
      // The picker answers with the chosen program's file name; the next, cancelled dialog with "".
      {"api_browseProcessFile", Json::array(), "Telegram.exe"},
      {"api_browseProcessFile", Json::array(), ""},
      // Disconnected, a mode switch only saves the setting.
      {"api_switchProxyMode", Json::array({true}), Json{{"status", "ok"}, {"tunMode", true}, {"applied", false}}},
  };
  // Must be queued before the loop. The first picker call takes this full path and answers with
  // its last part, "Telegram.exe"; the second finds no answer left, which counts as a cancelled
  // dialog.
  sim::pushDialogAnswer("C:\\Users\\user\\AppData\\Local\\Telegram Desktop\\Telegram.exe");
  for (const Case& c : cases) EXPECT_EQ(view.functions[c.name](c.args), c.expected) << c.name;

  // Records arrive with their own keys.
  EXPECT_EQ(backendApiKeys(view.functions["api_getRealTraffic"](Json::array())), backendApiKeys(traffic));
  // The two names give the same record, so the page may use either.
  EXPECT_EQ(view.functions["api_getStats"](Json::array()), view.functions["api_getRealTraffic"](Json::array()));
  const Json settings = view.functions["api_getSettings"](Json::array());
  // The exact count makes a setting that is added to or dropped from the page's record fail here,
  // even when no test reads it by name.
  EXPECT_EQ(settings.size(), 32u);
  EXPECT_TRUE(settings.contains("subUrl") && settings.contains("routingMode") && settings.contains("killSwitch"));
  const Json servers = view.functions["api_getServers"](Json::array());
  ASSERT_TRUE(servers.is_array());
  EXPECT_EQ(servers.size(), XrayManager::GetDefaultServers().size()) << "no key: the built-in list";
  for (const char* key : {"index", "name", "address", "port", "pingMs", "country", "city", "load", "available"}) {
    EXPECT_TRUE(servers[0].contains(key)) << key;
  }
}

TEST_F(BackendApiTest, TheRoutingEditorTableBindsIntoAnyViewAndReachesTheManager) {
  BackendApiBindingView view;
  // Binds the routing table alone, without the rest of the main page's functions. The names must
  // match the first eight of the full list, in the same order.
  bindPageFunctions(view, api, routingEditorFunctions());
  EXPECT_THAT(view.names, ElementsAreArray({"api_getRoutingGroups", "api_saveRoutingGroups", "api_getDomainStrategy",
                                            "api_setDomainStrategy", "api_saveRoutesFile", "api_getRoutingPreset",
                                            "api_exportRoutingRules", "api_importRoutingRules"}));
  EXPECT_EQ(view.functions["api_getRoutingPreset"](Json::array()), Json(defaultRoutingRules()));
  EXPECT_EQ(view.functions["api_setDomainStrategy"](Json::array({"IPOnDemand"})),
            (Json{{"status", "ok"}, {"success", true}}));
  EXPECT_EQ(view.functions["api_getDomainStrategy"](Json::array()), "IPOnDemand");
  // One rule with the "block" tag goes in, so the count is 1 and its domain entry appears
  // unchanged in the CustomBlock setting. This shows that the import reaches the manager's
  // settings and is not just parsed.
  const Json imported = view.functions["api_importRoutingRules"](Json::array({R"([{"outboundTag":"block","domain":["domain:a.test"]}])"}));
  EXPECT_EQ(imported.at("rulesCount"), 1);
  EXPECT_EQ(m->GetSettings().CustomBlock, "domain:a.test");
  // The groups come back as a string that holds JSON, not as a JSON array, so the test has to
  // parse the answer before it can count the four groups.
  EXPECT_EQ(Json::parse(view.functions["api_getRoutingGroups"](Json::array()).get<std::string>()).size(), 4u);
  EXPECT_THROW(view.functions["api_saveRoutingGroups"](Json::array({42})), std::exception);
  EXPECT_THROW(view.functions["api_importRoutingRules"](Json::array()), std::exception);
}

TEST_F(BackendApiTest, TheSmartRulesSyncAnswersWithItsOutcome) {
  ServiceEmulator emulator;
  // The order of the rows is part of the test: version 4 is new the first time and unchanged the
  // second, because the same API object has already taken it. Version 0 is then refused, with the
  // reason in "error" and no update reported.
  const struct {
    const char* name;
    std::string body;
    Json expected;
  } cases[] = {
      {"a new document", R"({"version": 4})", Json{{"success", true}, {"updated", true}}},
      {"the same document", R"({"version": 4})", Json{{"success", true}, {"updated", false}}},
      {"a refused document", R"({"version": 0})",
       Json{{"success", false}, {"updated", false}, {"error", "invalid smart_rules version < 1"}}},
  };
  for (const auto& c : cases) {
    emulator.putFile("dl/smart_rules.json", c.body);
    EXPECT_EQ(api->SyncRemoteSmartRules(), c.expected) << c.name;
  }
}

TEST_F(BackendApiTest, SettingsSavedFromThePageAreApplied) {
  // The full record from GetSettings is changed in two members and sent back, which shows that
  // what the page receives is also accepted when it is saved.
  Json settings = api->GetSettings();
  settings["minimizeToTray"] = true;
  settings["routingMode"] = "global";
  EXPECT_EQ(api->SaveSettings(settings), (Json{{"status", "ok"}}));
  EXPECT_TRUE(m->GetSettings().MinimizeToTray);
  EXPECT_EQ(m->GetSettings().RoutingMode, "global");

  // A string in place of a boolean must throw rather than be converted to true.
  settings["minimizeToTray"] = "yes";
  EXPECT_THROW(api->SaveSettings(settings), std::exception);
}

// The page may send a part of the settings: what it leaves out keeps its value, in memory and in
// the file; a part with a wrong member changes nothing.
TEST_F(BackendApiTest, APartialSaveKeepsEveryOtherSetting) {
  // Several settings of different kinds are set first, so that a save which rebuilt the record
  // from the page's one member would visibly lose them.
  AppSettings chosen = m->GetSettings();
  chosen.KillSwitch = true;
  chosen.AntiDpi = true;
  chosen.DohDNS = "cloudflare";
  chosen.SniMode = "custom";
  chosen.CustomSni = "mask.example";
  chosen.CustomProxy = "domain:proxied.example";
  chosen.FontSize = "17";
  m->UpdateSettings(chosen);

  EXPECT_EQ(api->SaveSettings(Json{{"minimizeToTray", true}}), (Json{{"status", "ok"}}));
  // The same checks run on two copies: the manager's settings in memory, and the settings file
  // decoded over a fresh AppSettings. A member missing from the file would keep its default in the
  // second copy and fail there, even with the copy in memory intact.
  for (const AppSettings& s : {m->GetSettings(), [&] {
         AppSettings fromFile;
         decodeSettingsOver(parseJson(platform::readFile(settingsFilePath(m->appDir)).value()).value(), fromFile);
         return fromFile;
       }()}) {
    EXPECT_TRUE(s.MinimizeToTray);
    EXPECT_TRUE(s.KillSwitch);
    EXPECT_TRUE(s.AntiDpi);
    EXPECT_EQ(s.DohDNS, "cloudflare");
    EXPECT_EQ(s.SniMode, "custom");
    EXPECT_EQ(s.CustomSni, "mask.example");
    EXPECT_EQ(s.CustomProxy, "domain:proxied.example");
    EXPECT_EQ(s.FontSize, "17");
  }

  // The first member is valid and the second has the wrong type. Had members been applied one at a
  // time, killSwitch would already be false when antiDpi threw, so the two checks below expect
  // both to be true still.
  EXPECT_THROW(api->SaveSettings(Json{{"killSwitch", false}, {"antiDpi", "off"}}), std::exception);
  EXPECT_TRUE(m->GetSettings().KillSwitch) << "a refused part changed a setting";
  EXPECT_TRUE(m->GetSettings().AntiDpi);
}

TEST_F(BackendApiTest, SniOptionsAreTheSevenChoicesWithTheCloudflareHosts) {
  const Json rows = api->GetSniOptions();
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> ids;
  // Besides collecting the ids in order, this requires every row to have exactly these five
  // members, listed here alphabetically.
  for (const Json& row : rows) {
    ids.push_back(row["id"].get<std::string>());
    EXPECT_EQ(backendApiKeys(row), (std::vector<std::string>{"badge", "description", "domain", "id", "name"}));
  }
  EXPECT_THAT(ids, ElementsAreArray({"auto", "default", "cloudflare", "timeline", "radar", "blog", "custom"}));
  const BuildProfile& profile = buildProfile();
  EXPECT_EQ(rows[0]["domain"], "Автовыбор");
  EXPECT_EQ(rows[0]["badge"], "РЕКОМЕНДУЕТСЯ");
  // Rows 2 to 5 take their domains from the build profile, so the test compares with the profile
  // and needs no change when a host there changes.
  EXPECT_EQ(rows[2]["domain"], std::string(profile.cloudflareMainHost));
  EXPECT_EQ(rows[3]["domain"], std::string(profile.cloudflareTimelineHost));
  EXPECT_EQ(rows[4]["domain"], std::string(profile.cloudflareRadarHost));
  EXPECT_EQ(rows[5]["domain"], std::string(profile.cloudflareBlogHost));
  EXPECT_EQ(rows[6]["name"], "Свой домен маскировки");
}

TEST_F(BackendApiTest, SelectServerWhileDisconnectedClampsAndStoresTheChoice) {
  // Three servers give valid indexes 0 to 2, the range that the cases below are measured against.
  ASSERT_TRUE(m->parseBase64Vless(backendApiShareLink("a") + "\n" + backendApiShareLink("b") + "\n" +
                                  backendApiShareLink("c")));
  // Requests above the list end at the last index, so 10 and 3 both store 2. Requests below it end
  // at -1, so -5 stores -1, while -1 itself is kept as a valid choice. The answer is the same for
  // every row because nothing is connected to switch.
  struct Case {
    int requested;
    std::int64_t stored;
  } cases[] = {{1, 1}, {10, 2}, {3, 2}, {-5, -1}, {-1, -1}, {0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(api->SelectServer(c.requested), (Json{{"status", "ok"}, {"success", true}, {"switched", false}}))
        << c.requested;
    EXPECT_EQ(m->GetSettings().SelectedServer, c.stored) << c.requested;
  }
  {
    // Puts the manager into fallback by hand. The inner block ends the lock before SelectServer is
    // called, so the call does not run while this thread holds the mutex.
    std::lock_guard lock(m->mu);
    m->inFallbackMode = true;
    m->fallbackServerIndex = 2;
  }
  // Choosing a server by hand ends the fallback: the flag is cleared and both remembered indexes
  // go back to -1, so no later step can return to a server from before the choice.
  api->SelectServer(1);
  std::lock_guard lock(m->mu);
  EXPECT_FALSE(m->inFallbackMode);
  EXPECT_EQ(m->fallbackServerIndex, -1);
  EXPECT_EQ(m->originalServerIndex, -1);
}

TEST_F(BackendApiTest, SaveSubUrlAcceptsASingleShareLink) {
  // The spaces around the link are removed before it is stored, as the comparison with the bare
  // link below shows. The link itself describes the server, so the answer has no "fallback"
  // member.
  const Json result = api->SaveSubUrl("  " + backendApiShareLink("Solo") + " ");
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("fallback"));
  ASSERT_EQ(result["servers"].size(), 1u);
  EXPECT_EQ(result["servers"][0]["name"], "Solo");
  EXPECT_EQ(result["subInfo"]["hasKey"], true);
  EXPECT_EQ(storedKey(), backendApiShareLink("Solo"));
  EXPECT_EQ(api->GetSubUrl(), backendApiShareLink("Solo"));
}

TEST_F(BackendApiTest, RejectedKeysLeaveThePreviousKey) {
  ASSERT_EQ(api->SaveSubUrl(backendApiShareLink("Kept"))["status"], "ok");
  const Json unsafe = {{"status", "error"}, {"success", false}, {"error", "Неверный или небезопасный URL подписки"}};
  // Four different inputs get one message: plain http, a loopback address, blanks alone and text
  // that is no key.
  for (const char* key : {"http://example.com/sub/x", "https://127.0.0.1/sub/x", "   ", "not a key at all"}) {
    EXPECT_EQ(api->SaveSubUrl(key), unsafe) << key;
  }
  // This one has the form of a share link but yields no server, so it is refused later and with a
  // different message. After all five refusals the first key must still be in place.
  EXPECT_EQ(api->SaveSubUrl("vless://broken"),
            (Json{{"status", "error"}, {"success", false}, {"error", "Ключ не найден или срок действия истёк"}}));
  EXPECT_EQ(storedKey(), backendApiShareLink("Kept"));
  EXPECT_TRUE(m->GetSubInfo().HasKey);
}

TEST_F(BackendApiTest, ClearSubForgetsTheKeyAndTheServers) {
  ASSERT_EQ(api->SaveSubUrl(backendApiShareLink("Gone"))["status"], "ok");
  EXPECT_EQ(api->ClearSub(), (Json{{"status", "ok"}, {"success", true}}));
  EXPECT_EQ(storedKey(), "");
  const SubInfo info = m->GetSubInfo();
  EXPECT_FALSE(info.HasKey);
  EXPECT_EQ(info.StatusText, "Ключ подписки не указан");
  // The parsed servers and the raw configurations are separate lists, and both must be emptied; a
  // leftover in either would outlive the key it came from.
  std::lock_guard lock(m->mu);
  EXPECT_TRUE(m->servers.empty());
  EXPECT_TRUE(m->rawConfigs.empty());
}

TEST_F(BackendApiTest, OpenExternalUrlOpensOnlyTrimmedHttpsLinks) {
  struct Case {
    const char* link;
    const char* opened;  // nullptr: nothing opened
  } cases[] = {
      {"  https://example.com/help \n", "https://example.com/help"},
      {"HTTPS://example.com/upper", nullptr},
      {"http://example.com/plain", nullptr},
      {"tg://resolve?domain=x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // The answer is "ok" whether or not a link was opened, so the test has to look at the host's
    // list of opened items. That list grows across the rows, hence the count taken before each
    // call.
    const std::size_t before = sim::shellExecutes().size();
    EXPECT_EQ(api->OpenExternalUrl(c.link), (Json{{"status", "ok"}})) << c.link;
    const auto after = sim::shellExecutes();
    if (c.opened == nullptr) {
      EXPECT_EQ(after.size(), before) << c.link;
    } else {
      ASSERT_EQ(after.size(), before + 1) << c.link;
      EXPECT_EQ(after.back().file, c.opened);
    }
  }
}

TEST_F(BackendApiTest, RefreshWithoutAKeyReportsTheErrorWithoutSuccessKey) {
  const Json result = api->RefreshSubscription();
  EXPECT_EQ(result["status"], "error");
  EXPECT_TRUE(result["error"].is_string() && !result["error"].get<std::string>().empty());
  // Unlike a refused SaveSubUrl, this error has no "success" member at all, so page code must look
  // at "status" here.
  EXPECT_FALSE(result.contains("success"));
  EXPECT_EQ(result["subInfo"], subInfoToJson(m->GetSubInfo()));
}

// For tests that change the start-up flags. These are shared by the whole program, not held by the
// fixture, so they are put back to false after each test; otherwise the next test in the same run
// would start as an autostart or a connecting client.
class BackendApiWindowTest : public BackendApiTest {
 protected:
  void TearDown() override {
    launchedFromAutostart.store(false);
    mainWindowShownAtBoot.store(false);
    isAutoConnecting.store(false);
    BackendApiTest::TearDown();
  }
};

TEST_F(BackendApiWindowTest, WindowReadyAfterAutostartKeepsTheWindowHiddenAndReportsAutoConnect) {
  launchedFromAutostart.store(true);
  isAutoConnecting.store(true);
  EXPECT_EQ(api->WindowReady(), (Json{{"status", "ok"}, {"auto_connecting", true}, {"is_running", false}}));
  EXPECT_FALSE(mainWindowShownAtBoot.load());
  // Exactly one script is expected. It tells the page that an automatic connection is under way,
  // since the connection began before the page was ready to hear about it.
  EXPECT_THAT(pageScripts(), ElementsAreArray({"window.onConnectionStateChange && "
                                               "window.onConnectionStateChange({\"auto\":true,\"status\":\"connecting\"})"}));
}

TEST_F(BackendApiWindowTest, WindowReadyOnAnOrdinaryStartMarksTheWindowShown) {
  EXPECT_EQ(api->WindowReady(), (Json{{"status", "ok"}, {"auto_connecting", false}, {"is_running", false}}));
  EXPECT_TRUE(mainWindowShownAtBoot.load());
  // With no automatic connection running there is no state to catch up on, so no script is sent.
  EXPECT_TRUE(pageScripts().empty());
}

class BackendApiServiceTest : public BackendApiTest {
 protected:
  ServiceEmulator emulator;
};

TEST_F(BackendApiServiceTest, SaveSubUrlDownloadsAWebKey) {
  std::string body;
  for (const char* name : {"One", "Two"}) body += backendApiShareLink(name) + "\n";
  emulator.putFile("sub/" + kUser, body);
  // The bare user id is enough: it is expanded to the service's subscription address, which is
  // both what gets downloaded and what is stored as the key.
  const Json result = api->SaveSubUrl(kUser);
  ASSERT_EQ(result["status"], "ok") << result.dump();
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("fallback"));
  ASSERT_EQ(result["servers"].size(), 2u);
  EXPECT_EQ(result["servers"][1]["name"], "Two");
  EXPECT_EQ(storedKey(), "https://" + serviceHost() + "/sub/" + kUser);
  EXPECT_EQ(result["subInfo"]["statusText"], "Подписка активна");
}

TEST_F(BackendApiServiceTest, KeyThatCannotBeDownloadedIsAcceptedWhenItHoldsAUserId) {
  // Nothing is served for the user: the download fails, the user id stands in.
  const Json result = api->SaveSubUrl(kUser);
  ASSERT_EQ(result["status"], "ok") << result.dump();
  // "fallback" tells the page that the servers were not downloaded. The key is stored in the same
  // form as after a successful download, so a later refresh can use it.
  EXPECT_EQ(result["fallback"], true);
  EXPECT_TRUE(result["servers"].is_array());
  EXPECT_FALSE(result["servers"].empty());
  EXPECT_EQ(storedKey(), "https://" + serviceHost() + "/sub/" + kUser);
  EXPECT_TRUE(m->GetSubInfo().HasKey);
}

TEST_F(BackendApiServiceTest, KeyWithoutUserIdThatCannotBeDownloadedIsRejected) {
  ASSERT_EQ(api->SaveSubUrl(backendApiShareLink("Kept"))["status"], "ok");
  // "nobody" holds no user id, so there is nothing to build servers from when the download fails,
  // and the earlier key has to survive.
  const Json result = api->SaveSubUrl("https://" + serviceHost() + "/sub/nobody");
  EXPECT_EQ(result["status"], "error") << result.dump();
  EXPECT_EQ(result["success"], false);
  EXPECT_FALSE(result["error"].get<std::string>().empty());
  EXPECT_EQ(storedKey(), backendApiShareLink("Kept"));
}

// A key whose download is slow and which holds no user id, so that nothing else stands in for it.
class AbandonedKeyDownloadTest : public BackendApiServiceTest {
 protected:
  static constexpr const char* kSlowPath = "/sub/nobody";
  // Prepares a key worth keeping, then a slow answer that would be easy to notice if it were
  // installed: two "Late" servers and an upload of 7. The delay is set last, so saving the first
  // key is not affected by it.
  void SetUp() override {
    BackendApiServiceTest::SetUp();
    ASSERT_EQ(api->SaveSubUrl(backendApiShareLink("Kept"))["status"], "ok");
    emulator.putFile("sub/nobody", backendApiShareLink("Late One") + "\n" + backendApiShareLink("Late Two") + "\n");
    emulator.putFile("sub/nobody.userinfo", "upload=7; download=1073741824; total=0; expire=0");
    emulator.setScenarios({{"paths", {{kSlowPath, {{"delay_headers_ms", 3000}}}}}});
  }
  std::string slowKey() const { return "https://" + serviceHost() + kSlowPath; }
  bool slowPathRequested() const {
    for (const Json& request : emulator.requests()) {
      if (request.value("path", "") == kSlowPath) return true;
    }
    return false;
  }
  // After the abandoned download has ended: it reached the service and changed nothing.
  void expectNothingInstalled(const std::vector<std::string>& names, const std::string& key) {
    // Without this wait the checks could pass simply because the download had not finished yet.
    ASSERT_TRUE(api->waitForBackgroundTasks(30s)) << "the abandoned download never ended";
    EXPECT_TRUE(slowPathRequested()) << "the download never happened, so the check below proves nothing";
    std::vector<std::string> listed;
    {
      // The inner block releases the manager's mutex before storedKey takes it below.
      std::lock_guard lock(m->mu);
      for (const ServerProfile& server : m->servers) listed.push_back(server.Name);
    }
    EXPECT_EQ(listed, names);
    EXPECT_EQ(storedKey(), key);
    EXPECT_NE(m->GetSubInfo().Upload, 7) << "the abandoned download's account was applied";
  }
};

TEST_F(AbandonedKeyDownloadTest, AKeyRefusedAfterItsTimeOutInstallsNothingLater) {
  // The limit of 20 ms is far below the 3000 ms delay, so the save gives up before the headers
  // arrive. The new API object shares the same manager, and it is the one whose background tasks
  // are waited for at the end.
  api = BackendAPI::create(m, BackendApiTimings{.subKeyFetch = 20ms});
  const Json result = api->SaveSubUrl(slowKey());
  EXPECT_EQ(result["status"], "error") << result.dump();
  EXPECT_EQ(result["error"], kSubKeyFetchTimeoutText);
  expectNothingInstalled({"Kept"}, backendApiShareLink("Kept"));
}

TEST_F(AbandonedKeyDownloadTest, AResetDuringTheDownloadWinsAndTheKeyIsNotInstalledLater) {
  Json result;
  // SaveSubUrl blocks until the download ends or is given up, so it needs its own thread for the
  // reset to happen meanwhile.
  std::thread save([&] { result = api->SaveSubUrl(slowKey()); });
  // Waits until the service has seen the request, so that the reset falls inside the download and
  // not before it. The result is kept and checked later, because leaving the test with the thread
  // still joinable would end the whole program.
  const bool requested = CancelToken::background().waitUntil([&] { return slowPathRequested(); }, 30s);
  EXPECT_EQ(api->ClearSub(), (Json{{"status", "ok"}, {"success", true}}));
  // The join must come before result is read, as the other thread writes it.
  save.join();
  ASSERT_TRUE(requested);
  EXPECT_EQ(result["status"], "error") << result.dump();
  EXPECT_EQ(result["error"], std::string(kAbandonedDownloadText));
  // The reset also removed the "Kept" server, so both the list and the key must be empty, not back
  // at their earlier values.
  expectNothingInstalled({}, "");
  EXPECT_FALSE(m->GetSubInfo().HasKey);
}

}  // namespace
}  // namespace tavrix::testing
