// Settings backup export and import through the file dialogs of the simulated host.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "common/json.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "shell/new_manager.h"
#include "platform/sim/sim_host.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

class SettingsBackupTest : public ::testing::Test {
 protected:
  testing::ScopedSimHost host;
  testing::TempDir files;
  std::shared_ptr<XrayManager> manager = NewXrayManager();

  void setKey(const std::string& key) {
    AppSettings s = manager->GetSettings();
    s.SubURL = key;
    s.RoutingMode = "custom";
    manager->UpdateSettings(s);
  }
};

TEST_F(SettingsBackupTest, CancelledDialogsDoNothing) {
  const auto exported = manager->ExportSettingsBackup();
  EXPECT_FALSE(exported.done);
  EXPECT_EQ(exported.fileName, "");
  EXPECT_FALSE(exported.error.has_value());
  const auto imported = manager->ImportSettingsBackup();
  EXPECT_FALSE(imported.done);
  EXPECT_FALSE(imported.error.has_value());
  const auto dialogs = sim::fileDialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, "save");
  EXPECT_EQ(dialogs[0].title, "Экспорт резервной копии настроек Tavrix");
  EXPECT_EQ(dialogs[1].kind, "open");
  EXPECT_EQ(dialogs[1].title, "Импорт резервной копии настроек Tavrix");
}

TEST_F(SettingsBackupTest, ExportHoldsTheKeyInClearTextForItsOwnerOnly) {
  setKey("https://app.tavrix.test/sub/backup-key");
  const fs::path target = files.path() / "Tavrix_Backup.json";
  sim::pushDialogAnswer(target.string());
  const auto result = manager->ExportSettingsBackup();
  ASSERT_TRUE(result.done) << (result.error ? result.error->message : "");
  EXPECT_EQ(result.fileName, "Tavrix_Backup.json");
  auto doc = Json::parse(platform::readFile(target).value());
  EXPECT_EQ(doc["subUrl"], "https://app.tavrix.test/sub/backup-key");
  EXPECT_EQ(doc["routingMode"], "custom");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsBackupTest, ExportToAnUnwritablePlaceReportsTheError) {
  sim::pushDialogAnswer((files.path() / "missing-folder" / "b.json").string());
  const auto result = manager->ExportSettingsBackup();
  EXPECT_FALSE(result.done);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->message.find("missing-folder"), std::string::npos) << result.error->message;
}

TEST_F(SettingsBackupTest, ImportAppliesWithCarryOvers) {
  setKey("https://app.tavrix.test/sub/kept-key");
  const fs::path backup = files.path() / "in.json";
  ASSERT_TRUE(platform::writeFile(backup, R"({"autoConnect": true, "killSwitch": false, "dohDns": "google", "routingMode": ""})"));
  sim::pushDialogAnswer(backup.string());
  const auto result = manager->ImportSettingsBackup();
  ASSERT_TRUE(result.done);
  EXPECT_EQ(result.fileName, "in.json");
  const AppSettings s = manager->GetSettings();
  EXPECT_TRUE(s.AutoConnect);
  EXPECT_EQ(s.DohDNS, "google");
  EXPECT_EQ(s.SubURL, "https://app.tavrix.test/sub/kept-key") << "an empty key keeps the current one";
  EXPECT_EQ(s.RoutingMode, "custom");
  EXPECT_FALSE(s.AntiDpi) << "an omitted boolean becomes false";
  // And it was saved.
  auto reloaded = Json::parse(platform::readFile(settingsFilePath(manager->appDir)).value());
  EXPECT_EQ(reloaded["dohDns"], "google");
}

TEST_F(SettingsBackupTest, ImportOfABrokenFileChangesNothing) {
  setKey("https://app.tavrix.test/sub/kept-key");
  const AppSettings before = manager->GetSettings();
  for (const char* text : {"not json at all", R"({"autoConnect": "yes"})"}) {
    const fs::path backup = files.path() / "bad.json";
    ASSERT_TRUE(platform::writeFile(backup, text));
    sim::pushDialogAnswer(backup.string());
    const auto result = manager->ImportSettingsBackup();
    EXPECT_FALSE(result.done) << text;
    ASSERT_TRUE(result.error.has_value()) << text;
    EXPECT_TRUE(result.error->message.starts_with("неверный формат файла резервной копии: ")) << result.error->message;
    EXPECT_EQ(manager->GetSettings(), before) << text;
  }
}

}  // namespace
}  // namespace tavrix
