// The manager's core files and databases on a private simulated host, with the service emulator
// serving the stand-in core as "xray.exe".
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manager/xray_manager.h"
#include "platform/files.h"
#include "shell/new_manager.h"
#include "platform/sim/sim_host.h"
#include "support/service_emulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "update/geodata.h"
#include "update/update_fixtures.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedSimHost;
using testing::ServiceEmulator;
using testing::TempDir;
using testing::contentOf;
using testing::modeOf;
using testing::ZipEntrySpec;

std::string standInCore() {
  auto bytes = platform::readFile(TAVRIX_STANDIN_CORE);
  if (!bytes) throw std::runtime_error(bytes.error().message);
  return *bytes;
}

// Temporary and aside files of the downloads and replacements.
std::vector<std::string> leftovers(const fs::path& dir) {
  // The ".zip" ending catches a core archive that was downloaded but not removed after extraction.
  // The result is a list, so a failing check can print the names.
  std::vector<std::string> out;
  for (const std::string& name : testing::treeOf(dir)) {
    if (name.ends_with(".tmp") || name.ends_with(".old") || name.ends_with(".zip")) out.push_back(name);
  }
  return out;
}

class CoreBinariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::setAdmin(false);
    m = NewXrayManager();
    // The installation folder of the test: never the folder of the test program.
    m->exeDir = install.path();
    // The path is set explicitly to the user folder, where the core of a manager without elevation
    // belongs in these tests. A test for the elevated layout overrides it.
    m->xrayBinPath = m->appDir / "xray.exe";
  }
  void TearDown() override { m->shutdownForTests(); }

  int requestsFor(const std::string& path) const {
    int n = 0;
    for (const auto& r : emulator.requests()) n += r.value("path", "") == path ? 1 : 0;
    return n;
  }
  // The service offers all five core files.
  void serveEverything() {
    emulator.putFile("dl/geoip.dat", geoip);
    emulator.putFile("dl/geosite.dat", geosite);
    emulator.putFile("dl/wintun.dll", wintun);
    emulator.putFile("dl/xray.exe", core);
  }
  // Starting the file as a real process proves more than comparing bytes: it also needs the
  // execute permission. The time limit keeps a core that hangs from blocking the run.
  void expectRunnableCore() {
    auto version = testing::runProcess({m->xrayBinPath.string(), "version"}, std::chrono::seconds(10));
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_THAT(version.out, HasSubstr("Xray stand-in"));
  }

  ScopedSimHost host;
  ServiceEmulator emulator;
  TempDir install;
  std::shared_ptr<XrayManager> m;
  const std::string core = standInCore();
  // The sizes are 1000 bytes above the accepted minimum, and the fill letters differ, so a mix-up
  // of the two databases shows in a content comparison.
  const std::string geoip = testing::makeGeoDat(kMinGeoIpBytes + 1000, 'i');
  const std::string geosite = testing::makeGeoDat(kMinGeoSiteBytes + 1000, 's');
  // The library must begin with the program image signature, because a download without it is
  // refused as not being a program file.
  const std::string wintun = std::string(programImageMagic()) + "wintun library";

  static std::string_view programImageMagic();
};

// The literal is split because a hex escape takes in every hex digit that follows: "\x7fELF" would
// read the E as part of the number. The view points at a string literal, so it stays valid for the
// whole run.
std::string_view CoreBinariesTest::programImageMagic() { return "\x7f" "ELF"; }

TEST_F(CoreBinariesTest, MissingCoreComesFromALocalCopyWithoutDownloads) {
  // Elevated this time: the core belongs next to the program, a copy sits in the user folder.
  m->xrayBinPath = install.path() / "xray.exe";
  ASSERT_TRUE(platform::writeFile(m->appDir / "xray.exe", core));
  // The copy must be executable, since expectRunnableCore() later starts the file made from it.
  ASSERT_EQ(::chmod((m->appDir / "xray.exe").c_str(), 0755), 0);
  ASSERT_TRUE(platform::writeFile(install.path() / "geoip.dat", geoip));
  ASSERT_TRUE(platform::writeFile(install.path() / "geosite.dat", geosite));
  ASSERT_TRUE(platform::writeFile(m->appDir / "wintun.dll", wintun));

  m->EnsureCoreBinaries();

  // Nothing was published on the emulator, and the empty request list shows that the local search
  // came first and was sufficient.
  EXPECT_TRUE(emulator.requests().empty()) << emulator.requests().size() << " requests";
  EXPECT_EQ(contentOf(m->xrayBinPath), core);
  expectRunnableCore();
  EXPECT_EQ(contentOf(m->appDir / "geoip.dat"), geoip);
  EXPECT_EQ(contentOf(m->appDir / "geosite.dat"), geosite);
  EXPECT_EQ(contentOf(install.path() / "wintun.dll"), wintun) << "wintun.dll next to the core";
  EXPECT_TRUE(leftovers(m->appDir).empty());
  EXPECT_TRUE(leftovers(install.path()).empty());
}

TEST_F(CoreBinariesTest, MissingCoreIsDownloadedWhenNoLocalCopyExists) {
  serveEverything();
  m->EnsureCoreBinaries();

  EXPECT_EQ(contentOf(m->xrayBinPath), core);
  expectRunnableCore();
  EXPECT_EQ(requestsFor("/dl/xray.exe"), 1);
  EXPECT_EQ(requestsFor("/dl/geoip.dat"), 1);
  EXPECT_EQ(requestsFor("/dl/geosite.dat"), 1);
  EXPECT_EQ(contentOf(m->appDir / "geoip.dat"), geoip);
  EXPECT_EQ(contentOf(install.path() / "geosite.dat"), geosite) << "copied to the installation folder too";
  EXPECT_EQ(contentOf(m->appDir / "wintun.dll"), wintun);
  EXPECT_TRUE(leftovers(m->appDir).empty());
}

TEST_F(CoreBinariesTest, CoreArchiveIsTheSecondChoice) {
  serveEverything();
  // The plain file answers 404 although it was published, which forces the manager on to the
  // archive.
  emulator.setScenarios({{"paths", {{"/dl/xray.exe", {{"status", 404}}}}}});
  TempDir work;
  // The archive entry carries the mode of a regular file with 0755.
  testing::writeZip(work.path() / "tavrix.zip", {{.name = "xray.exe", .data = core, .unixMode = S_IFREG | 0755},
                                                 {.name = "wintun.dll", .data = wintun}});
  emulator.putFile("dl/tavrix.zip", contentOf(work.path() / "tavrix.zip"));

  m->EnsureCoreBinaries();

  EXPECT_EQ(requestsFor("/dl/tavrix.zip"), 1);
  EXPECT_EQ(contentOf(m->xrayBinPath), core);
  expectRunnableCore();
  EXPECT_FALSE(fs::exists(m->appDir / "xray_core.zip")) << "the archive goes once extracted";
  EXPECT_TRUE(leftovers(m->appDir).empty());
}

TEST_F(CoreBinariesTest, BrokenCoreDownloadsLeaveNothingBehind) {
  serveEverything();
  // One body ends early. One announces 262,144,001 bytes, a single byte over 250 MiB (250 * 1024 *
  // 1024 = 262,144,000). One arrives whole but is a web page without the program signature.
  const std::vector<nlohmann::json> scenarios = {
      {{"malformed", "truncated"}},
      {{"oversize_bytes", 262'144'001}},
      {{"body", "<html>captive portal</html>"}},
  };
  for (const nlohmann::json& scenario : scenarios) {
    SCOPED_TRACE(scenario.dump());
    // The archive is refused too; otherwise the second choice could supply a core and hide how the
    // broken download was handled.
    emulator.setScenarios({{"paths", {{"/dl/xray.exe", scenario}, {"/dl/tavrix.zip", {{"status", 404}}}}}});
    m->EnsureCoreBinaries();
    EXPECT_FALSE(fs::exists(m->xrayBinPath));
    EXPECT_TRUE(leftovers(m->appDir).empty()) << ::testing::PrintToString(leftovers(m->appDir));
  }
}

TEST_F(CoreBinariesTest, ConcurrentCallsDownloadOnce) {
  serveEverything();
  // Chunks of 64 KiB with a delay between them stretch the core download, so the two calls overlap
  // instead of running one after the other.
  emulator.setScenarios({{"paths", {{"/dl/xray.exe", {{"chunk_delay_ms", 1}, {"chunk_size", 65536}}}}}});
  std::thread other([this] { m->EnsureCoreBinaries(); });
  m->EnsureCoreBinaries();
  // Both calls must be over before counting. Two callers and one request per file mean that the
  // later caller used the earlier one's result.
  other.join();
  EXPECT_EQ(requestsFor("/dl/xray.exe"), 1);
  EXPECT_EQ(requestsFor("/dl/geoip.dat"), 1);
  EXPECT_EQ(requestsFor("/dl/geosite.dat"), 1);
  EXPECT_EQ(contentOf(m->xrayBinPath), core);
}

TEST_F(CoreBinariesTest, EnsureWintunDllCopiesThenDownloadsThenFails) {
  // The library is expected beside the core, wherever that is, since it is loaded from there.
  const fs::path target = m->xrayBinPath.parent_path() / "wintun.dll";
  ASSERT_TRUE(platform::writeFile(install.path() / "wintun.dll", wintun));
  ASSERT_TRUE(m->ensureWintunDll());
  EXPECT_EQ(contentOf(target), wintun);
  EXPECT_TRUE(emulator.requests().empty());

  // Both the target and its local source are removed, so the next call has only the service left
  // to turn to.
  fs::remove(target);
  fs::remove(install.path() / "wintun.dll");
  emulator.putFile("dl/wintun.dll", wintun);
  ASSERT_TRUE(m->ensureWintunDll());
  EXPECT_EQ(contentOf(target), wintun);
  EXPECT_EQ(requestsFor("/dl/wintun.dll"), 1);

  fs::remove(target);
  // The web page lacks the program signature, so the last source fails as well. The error then
  // names the folders that were searched, not the download, and the rejected body must not stay
  // under the target name.
  emulator.putFile("dl/wintun.dll", "<html>blocked</html>");
  auto failed = m->ensureWintunDll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "wintun.dll not found in installation or application directory");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(leftovers(m->appDir).empty());
}

class GeoUpdateTest : public CoreBinariesTest {
 protected:
  // The base set-up runs first because it creates the manager whose user folder receives the old
  // databases.
  void SetUp() override {
    CoreBinariesTest::SetUp();
    ASSERT_TRUE(platform::writeFile(m->appDir / "geoip.dat", oldGeoip));
    ASSERT_TRUE(platform::writeFile(m->appDir / "geosite.dat", oldGeosite));
  }
  void expectOldDatabases() {
    EXPECT_EQ(contentOf(m->appDir / "geoip.dat"), oldGeoip);
    EXPECT_EQ(contentOf(m->appDir / "geosite.dat"), oldGeosite);
    EXPECT_TRUE(leftovers(m->appDir).empty()) << ::testing::PrintToString(leftovers(m->appDir));
  }
  // The old files are valid too, but differ from the new ones in both fill letter and length (7
  // bytes over the minimum against 1000), so no partial replacement can pass for the old content.
  const std::string oldGeoip = testing::makeGeoDat(kMinGeoIpBytes + 7, 'o');
  const std::string oldGeosite = testing::makeGeoDat(kMinGeoSiteBytes + 7, 'o');
};

TEST_F(GeoUpdateTest, ValidDatabasesReplaceBothFiles) {
  emulator.putFile("dl/geoip.dat", geoip);
  emulator.putFile("dl/geosite.dat", geosite);
  auto result = m->UpdateGeoDatabases();
  ASSERT_TRUE(result) << result.error().message;
  // The text can be compared exactly because the JSON library writes object keys in sorted order,
  // "message" before "success".
  EXPECT_EQ(result->dump(), R"({"message":"Базы GeoIP и Geosite успешно обновлены","success":true})");
  EXPECT_EQ(contentOf(m->appDir / "geoip.dat"), geoip);
  EXPECT_EQ(contentOf(m->appDir / "geosite.dat"), geosite);
  EXPECT_EQ(contentOf(install.path() / "geosite.dat"), geosite) << "the installation folder follows";
  EXPECT_TRUE(leftovers(m->appDir).empty());
}

// The paths member holds the emulator's scenarios by request path, and the error member is a part
// of the expected message, not the whole.
struct GeoFailure {
  const char* what;
  std::string geoip, geosite;
  nlohmann::json paths;
  std::string error;
};

TEST_F(GeoUpdateTest, InvalidOrFailedDownloadsKeepTheOldDatabases) {
  // This database has exactly the minimum length, so cutting one byte or changing the first byte
  // leaves a single reason for refusal.
  const std::string good = testing::makeGeoDat(kMinGeoSiteBytes);
  std::string wrongFirstByte = good;
  wrongFirstByte[0] = '\x0B';
  // In the geosite rows the new geoip.dat is valid and must still not be installed: the two
  // databases are replaced together or not at all. An implementation that moved the first file
  // into place before checking the second would fail here.
  const std::vector<GeoFailure> cases = {
      {"geosite one byte short", geoip, testing::makeGeoDat(kMinGeoSiteBytes - 1), nlohmann::json::object(),
       "невалидный файл geosite.dat (поврежден или заглушка)"},
      {"geosite with a wrong first byte", geoip, wrongFirstByte, nlohmann::json::object(),
       "невалидный файл geosite.dat (поврежден или заглушка)"},
      {"geoip placeholder", "<html>stub</html>", geosite, nlohmann::json::object(),
       "невалидный файл geoip.dat (поврежден или заглушка)"},
      {"geoip unavailable", geoip, geosite, {{"/dl/geoip.dat", {{"status", 500}}}},
       "ошибка загрузки geoip.dat: сервер вернул статус: 500"},
      {"geosite truncated", geoip, geosite, {{"/dl/geosite.dat", {{"malformed", "truncated"}}}},
       "ошибка загрузки geosite.dat: "},
  };
  for (const GeoFailure& c : cases) {
    SCOPED_TRACE(c.what);
    emulator.putFile("dl/geoip.dat", c.geoip);
    emulator.putFile("dl/geosite.dat", c.geosite);
    // Scenarios are set for every row, even when empty, so a failure arranged for one row does not
    // carry over to the next.
    emulator.setScenarios({{"paths", c.paths}});
    auto result = m->UpdateGeoDatabases();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr(c.error));
    expectOldDatabases();
  }
}

}  // namespace
}  // namespace tavrix
