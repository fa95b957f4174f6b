// Loading and saving "settings.json" through a real manager on a private simulated host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "model/app_dirs.h"
#include "model/dpapi.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/sim/sim_files_host.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::ScopedSimHost;

class SettingsFileTest : public ::testing::Test {
 protected:
  // The application folder a manager uses on this host.
  fs::path appDir() { return GetSafeAppDir(); }
  void writeSettingsFile(const std::string& text) { ASSERT_TRUE(platform::writeFile(settingsFilePath(appDir()), text)); }
  Json readSettingsFile() {
    auto text = platform::readFile(settingsFilePath(appDir()));
    EXPECT_TRUE(text.has_value());
    return text ? Json::parse(*text) : Json();
  }

  ScopedSimHost host;
};

TEST_F(SettingsFileTest, ProtectedKeySurvivesSaveAndLoad) {
  const std::string key = "https://app.tavrix.test/sub/0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a10";
  {
    auto m = NewXrayManager();
    AppSettings s = m->GetSettings();
    s.SubURL = key;
    m->UpdateSettings(s);
    EXPECT_EQ(m->GetSettings().SubURL, key) << "the key stays clear text in memory";
  }
  Json file = readSettingsFile();
  const std::string stored = file["subUrl"].get<std::string>();
  EXPECT_TRUE(stored.starts_with("dpapi:")) << stored;
  EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_FALSE(fs::exists(settingsTempFilePath(appDir())));

  auto reloaded = NewXrayManager();
  EXPECT_EQ(reloaded->GetSettings().SubURL, key);
}

TEST_F(SettingsFileTest, FileHasTheThirtyOneKeysInOrderWithTwoSpaceIndent) {
  auto m = NewXrayManager();
  {
    std::lock_guard lock(m->mu);
    m->settings.SplitApps = {"b.exe", "a.exe"};
    m->saveSettings();
  }
  auto text = platform::readFile(settingsFilePath(m->appDir));
  ASSERT_TRUE(text);
  auto ordered = OrderedJson::parse(*text);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected{
      "subUrl",         "selectedServer", "autoStart",      "autoConnect",   "autoUpdate",     "minimizeToTray",
      "antiDpi",        "blockIpv6",      "routingMode",    "domainStrategy", "customDirect",  "customProxy",
      "customBlock",    "customJson",     "skippedVersion", "killSwitch",    "splitTunneling", "splitMode",
      "splitApps",      "discordDirect",  "dohDns",         "mtuOptimization", "bypassLan",    "tunMode",
      "sniMode",        "customSni",      "anonInstallId",  "lastPingTs",    "monthlyMonth",   "monthlyBytesDown",
      "monthlyBytesUp", "fontSize"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(text->starts_with("{\n  \"subUrl\": \"\",\n  \"selectedServer\": 0,")) << text->substr(0, 80);
  EXPECT_EQ(ordered["splitApps"], OrderedJson::array({"b.exe", "a.exe"}));
}

TEST_F(SettingsFileTest, ClearTextKeyIsReadAndProtectedAtNextSave) {
  writeSettingsFile(R"({"subUrl": "https://app.tavrix.test/sub/abc"})");
  auto m = NewXrayManager();
  EXPECT_EQ(m->GetSettings().SubURL, "https://app.tavrix.test/sub/abc");
  {
    std::lock_guard lock(m->mu);
    m->saveSettings();
  }
  EXPECT_TRUE(readSettingsFile()["subUrl"].get<std::string>().starts_with("dpapi:"));
}

// A key protected for someone else cannot be opened: it is dropped with a warning.
class UnreadableKeyTest : public SettingsFileTest, public ::testing::WithParamInterface<const char*> {};

std::string protectedForAnotherUser() {
  ::setenv("TAVRIX_SIM_USER", "someone-else", 1);
  auto stored = encryptDPAPI("https://app.tavrix.test/sub/other-user-key");
  ::unsetenv("TAVRIX_SIM_USER");
  return stored.value();
}

TEST_P(UnreadableKeyTest, IsDroppedWithTheWarningLine) {
  const std::string stored = std::string(GetParam()) == "other-user" ? protectedForAnotherUser() : GetParam();
  ASSERT_TRUE(stored.starts_with("dpapi:"));
  writeSettingsFile(Json{{"subUrl", stored}, {"autoConnect", true}}.dump());
  testing::TempDir logDir;
  const fs::path logPath = logDir.path() / "boot.log";
  setLogFile(std::fopen(logPath.c_str(), "a"));
  auto m = NewXrayManager();
  setLogFile(nullptr);

  EXPECT_EQ(m->GetSettings().SubURL, "");
  EXPECT_TRUE(m->GetSettings().AutoConnect) << "the other settings still load";
  auto log = platform::readFile(logPath);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("WARN: DPAPI decryption of SubURL failed (possible machine migration): "), std::string::npos)
      << *log;
}

TEST_P(UnreadableKeyTest, StaysInTheFileUntilTheUserClearsIt) {
  const std::string stored = std::string(GetParam()) == "other-user" ? protectedForAnotherUser() : GetParam();
  writeSettingsFile(Json{{"subUrl", stored}, {"autoConnect", true}}.dump());
  auto m = NewXrayManager();
  AppSettings changed = m->GetSettings();
  changed.AutoConnect = false;
  m->UpdateSettings(changed);
  EXPECT_EQ(readSettingsFile()["subUrl"], stored) << "a save keeps the key this machine cannot read";
  EXPECT_FALSE(readSettingsFile()["autoConnect"].get<bool>());

  {
    std::lock_guard lock(m->mu);
    m->forgetSubscriptionKeyLocked();
    m->saveSettings();
  }
  EXPECT_EQ(readSettingsFile()["subUrl"], "") << "clearing the key removes it";
}

INSTANTIATE_TEST_SUITE_P(Keys, UnreadableKeyTest, ::testing::Values("other-user", "dpapi:not base64!", "dpapi:AAAA"));

struct LoadCase {
  const char* name;
  const char* file;
  std::function<void(const AppSettings&)> check;
};

class SettingsLoadTest : public SettingsFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoadTest, Loads) {
  writeSettingsFile(GetParam().file);
  auto m = NewXrayManager();
  GetParam().check(m->GetSettings());
}

void expectCreatedValuesWithDefaults(const AppSettings& s) {
  AppSettings expected = createdSettings();
  applyAfterLoadDefaults(expected);
  EXPECT_EQ(s, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLoadTest,
    ::testing::Values(
        LoadCase{"UpperCaseGlobalBecomesSmart", R"({"routingMode": "GLOBAL"})",
                 [](const AppSettings& s) { EXPECT_EQ(s.RoutingMode, "smart"); }},
        LoadCase{"LowerCaseGlobalStays", R"({"routingMode": "global"})",
                 [](const AppSettings& s) { EXPECT_EQ(s.RoutingMode, "global"); }},
        LoadCase{"UnknownModeBecomesSmart", R"({"routingMode": "turbo"})",
                 [](const AppSettings& s) { EXPECT_EQ(s.RoutingMode, "smart"); }},
        LoadCase{"NegativeSelectedServerBecomesZero", R"({"selectedServer": -3})",
                 [](const AppSettings& s) { EXPECT_EQ(s.SelectedServer, 0); }},
        LoadCase{"MalformedJsonChangesNothing", R"({"autoConnect": true, "selectedServer": 4)",
                 expectCreatedValuesWithDefaults},
        LoadCase{"NotAnObjectChangesNothing", R"([1, 2, 3])", expectCreatedValuesWithDefaults},
        LoadCase{"WrongTypedFieldsKeepCreatedValuesOthersLoad",
                 R"({"autoConnect": "yes", "selectedServer": "2", "splitApps": [1, "x"], "antiDpi": 0,
                     "monthlyBytesDown": -5, "skippedVersion": 1.5,
                     "tunMode": true, "dohDns": "cloudflare", "splitMode": "include", "lastPingTs": 1700000000})",
                 [](const AppSettings& s) {
                   EXPECT_FALSE(s.AutoConnect);
                   EXPECT_EQ(s.SelectedServer, 0);
                   EXPECT_TRUE(s.SplitApps.empty());
                   EXPECT_TRUE(s.AntiDpi);
                   EXPECT_EQ(s.MonthlyBytesDown, 0u);
                   EXPECT_EQ(s.SkippedVersion, 0);
                   EXPECT_TRUE(s.TunMode);
                   EXPECT_EQ(s.DohDNS, "cloudflare");
                   EXPECT_EQ(s.SplitMode, "include");
                   EXPECT_EQ(s.LastPingTS, 1700000000);
                 }},
        LoadCase{"AbsentFieldsKeepCreatedValuesAndDefaultsFillEmptyOnes",
                 R"({"customBlock": "domain:ads.test", "sniMode": ""})",
                 [](const AppSettings& s) {
                   EXPECT_TRUE(s.MinimizeToTray);
                   EXPECT_TRUE(s.BypassLAN);
                   EXPECT_EQ(s.CustomBlock, "domain:ads.test");
                   EXPECT_EQ(s.SniMode, "auto");
                   EXPECT_EQ(s.DomainStrategy, "IPIfNonMatch");
                   EXPECT_EQ(s.DohDNS, "quad9");
                   EXPECT_EQ(s.CustomDirect, defaultCustomDirect());
                   EXPECT_EQ(s.CustomProxy, defaultCustomProxy());
                 }}),
    [](const auto& p) { return std::string(p.param.name); });

// A file that is not valid JSON: a hand edit saved as Windows-1251 (Cyrillic bytes that are not
// UTF-8) and a file cut short. The next save must not lose it: the file is kept beside it byte
// for byte, and the key is taken from it.
TEST_F(SettingsFileTest, AFileThatIsNotJsonIsKeptAndItsKeyRead) {
  const std::string key = "https://app.tavrix.test/sub/0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a10";
  const std::string protectedKey = encryptDPAPI(key).value();
  const std::string valid = "{\n  \"subUrl\": \"" + protectedKey + "\",\n  \"killSwitch\": true,\n  \"customDirect\": \"domain:x.test\"\n}\n";
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"edited as Windows-1251", std::string(valid).insert(valid.find("x.test"), "\xe4\xee\xec\xe5\xed.")},
      {"cut short", valid.substr(0, valid.find("killSwitch") + 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(parseJson(c.file)) << "the fixture must not be JSON";
    for (const auto& entry : fs::directory_iterator(appDir())) fs::remove(entry.path());
    writeSettingsFile(c.file);
    {
      auto m = NewXrayManager();
      EXPECT_EQ(m->GetSettings().SubURL, key);
      std::lock_guard lock(m->mu);
      m->saveSettings();
    }
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(appDir())) {
      if (entry.path().filename().string().starts_with("settings.json.unreadable-")) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(platform::readFile(copies[0]).value_or(""), c.file) << "the copy is not the file as it was";
    EXPECT_EQ(readSettingsFile()["subUrl"], protectedKey) << "the saved file lost the key";
    EXPECT_EQ(NewXrayManager()->GetSettings().SubURL, key);
  }
}

TEST_F(SettingsFileTest, LeftOverTemporaryFileTakesThePlaceOfAMissingFile) {
  ASSERT_TRUE(platform::writeFile(settingsTempFilePath(appDir()), R"({"autoConnect": true})"));
  auto m = NewXrayManager();
  EXPECT_TRUE(m->GetSettings().AutoConnect);
  EXPECT_FALSE(fs::exists(settingsTempFilePath(appDir())));
  EXPECT_TRUE(readSettingsFile()["autoConnect"].get<bool>());
}

TEST_F(SettingsFileTest, EmptyTemporaryFileIsIgnored) {
  ASSERT_TRUE(platform::writeFile(settingsTempFilePath(appDir()), ""));
  auto m = NewXrayManager();
  EXPECT_FALSE(m->GetSettings().AutoConnect);
  EXPECT_FALSE(fs::exists(settingsFilePath(appDir())));
}

TEST_F(SettingsFileTest, AKeyThatCannotBeProtectedNeverReplacesTheStoredOne) {
  const std::string first = "https://app.tavrix.test/sub/first-key";
  auto m = NewXrayManager();
  AppSettings s = m->GetSettings();
  s.SubURL = first;
  m->UpdateSettings(s);
  const std::string stored = readSettingsFile()["subUrl"].get<std::string>();
  ASSERT_TRUE(stored.starts_with("dpapi:"));

  sim::setDataProtectionAvailable(false);
  s.SubURL = "https://app.tavrix.test/sub/second-key";
  m->UpdateSettings(s);
  EXPECT_EQ(m->GetSettings().SubURL, s.SubURL) << "the new key works for this session";
  EXPECT_EQ(readSettingsFile()["subUrl"], stored) << "the file keeps the last protected key";

  // With no key stored before, a key that cannot be protected is not written at all.
  {
    std::lock_guard lock(m->mu);
    m->forgetSubscriptionKeyLocked();
    m->settings.SubURL = "https://app.tavrix.test/sub/third-key";
    m->saveSettings();
  }
  EXPECT_EQ(readSettingsFile()["subUrl"], "") << "never the key in clear text";
  sim::setDataProtectionAvailable(true);
}

// An existing file that cannot be read (another program holds it) is not "missing".
class HeldSettingsFileTest : public SettingsFileTest {
 protected:
  void SetUp() override {
    writeSettingsFile(R"({"subUrl": "https://app.tavrix.test/sub/held", "autoConnect": true})");
    original = platform::readFile(settingsFilePath(appDir())).value();
  }
  std::string original;
};

TEST_F(HeldSettingsFileTest, ABriefHoldIsWaitedOut) {
  auto m = NewXrayManager();
  {
    std::lock_guard lock(m->mu);
    m->settings = createdSettings();
    m->settingsReadRetry = SettingsReadRetry{.attempts = 5000, .pause = std::chrono::milliseconds(1)};
  }
  {
    auto hold = std::make_unique<sim::FileHold>(settingsFilePath(appDir()));
    std::thread release([&hold] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      hold.reset();
    });
    m->loadSettings();
    release.join();
  }
  EXPECT_EQ(m->GetSettings().SubURL, "https://app.tavrix.test/sub/held");
  EXPECT_TRUE(m->GetSettings().AutoConnect);
}

TEST_F(HeldSettingsFileTest, ALastingHoldRunsOnDefaultsAndNeverSavesOverTheFile) {
  testing::TempDir logDir;
  const fs::path logPath = logDir.path() / "boot.log";
  auto m = NewXrayManager();
  {
    sim::FileHold hold(settingsFilePath(appDir()));
    {
      std::lock_guard lock(m->mu);
      m->settings = createdSettings();
      m->settingsReadRetry = SettingsReadRetry{.attempts = 3, .pause = std::chrono::milliseconds(1)};
    }
    setLogFile(std::fopen(logPath.c_str(), "a"));
    m->loadSettings();
    setLogFile(nullptr);
  }
  EXPECT_EQ(m->GetSettings().SubURL, "");
  EXPECT_FALSE(m->GetSettings().AutoConnect);
  AppSettings changed = m->GetSettings();
  changed.KillSwitch = true;
  m->UpdateSettings(changed);
  EXPECT_EQ(platform::readFile(settingsFilePath(appDir())).value(), original) << "the user's file is left as it was";
  const std::string log = platform::readFile(logPath).value_or("");
  EXPECT_NE(log.find("could not be read (cannot open"), std::string::npos) << log;
  EXPECT_NE(log.find("The process cannot access the file because it is being used by another process."),
            std::string::npos)
      << log;
}

TEST_F(SettingsFileTest, FailedSaveLeavesThePreviousFile) {
  auto m = NewXrayManager();
  {
    std::lock_guard lock(m->mu);
    m->settings.AutoConnect = true;
    m->saveSettings();
  }
  const auto before = platform::readFile(settingsFilePath(m->appDir)).value();
  // A directory where the temporary file must go makes the write fail.
  fs::create_directory(settingsTempFilePath(m->appDir));
  {
    std::lock_guard lock(m->mu);
    m->settings.AutoConnect = false;
    m->saveSettings();
  }
  EXPECT_EQ(platform::readFile(settingsFilePath(m->appDir)).value(), before);
}

}  // namespace
}  // namespace tavrix
