// Application updates on a private simulated host: the check against the service emulator's
// manifest, the background staging and its refusals, the interactive update's refusals, the staged
// installation (also interrupted at each step) and the removal of previous copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/hash.h"
#include "platform/sim/sim_files_host.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "support/service_emulator.h"
#include "support/update_signing.h"
#include "support/temp_dir.h"
#include "update/update_files.h"
#include "update/update_fixtures.h"
#include "../common/log_capture.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::ScopedSimHost;
using testing::ServiceEmulator;
using testing::TempDir;
using testing::ZipEntrySpec;

// Drives a manager whose program folder is a temporary directory against a service emulator, and
// judges it by returned values, files on disk and the emulator's request log. A manifest put up by
// serve() is read by CheckForUpdates, which records the signed offer; background staging and the
// interactive update then follow that offer. Staging leaves unpacked files and a ready.json under
// _staging, and ApplyPendingStagedUpdate later installs from there without using the manager. The
// installation tests therefore build that folder by hand with writeStaging.
constexpr const char* kPackageUrl = "https://app.tavrix.test/dl/tavrix_update.zip";

// The version name is derived from the code, so 186 gives "1.0.186". The digest goes in exactly as
// passed, which lets tests serve an empty, upper-case or meaningless one.
std::string updManifest(std::int64_t code, const std::string& url, const std::string& sha256) {
  return Json{{"pc", {{"version", "1.0." + std::to_string(code)}, {"version_code", code}, {"download_url", url},
                      {"changelog", "fixes"}, {"sha256", sha256}}}}
      .dump();
}

// Returns the archive's bytes, not its path. The scratch file has a fixed name and is overwritten
// by the next call, so several packages can be held at once only as strings.
std::string updZip(const std::vector<ZipEntrySpec>& entries, const fs::path& scratch) {
  const fs::path file = scratch / "package.zip";
  testing::writeZip(file, entries);
  return platform::readFile(file).value();
}

// Opening the folder with an error code makes a missing folder look the same as an empty one, so
// "nothing left" checks pass for both. Sorting is needed because directory order is unspecified.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::setAdmin(true);
    m = NewXrayManager();
    // Staging is written below exeDir, so this must point at the temporary folder that staging()
    // and the assertions look at.
    m->exeDir = install.path();
  }
  void TearDown() override { m->shutdownForTests(); }

  fs::path staging() const { return install.path() / "_staging"; }
  // Writes no signature. A test that needs a bad or absent one handles dl/version.json.sig itself.
  void serve(const std::string& manifestText, const std::string& package) {
    emulator.putFile("dl/version.json", manifestText);
    emulator.putFile("dl/tavrix_update.zip", package);
  }
  // Counts over the emulator's whole request log, which is not cleared between the cases of a
  // loop, so tests compare with the total for all their cases.
  int packageRequests() const {
    int n = 0;
    for (const auto& r : emulator.requests()) n += r.value("path", "") == "/dl/tavrix_update.zip" ? 1 : 0;
    return n;
  }

  // Members are destroyed in reverse order: the manager reference goes first, then the emulator
  // and the folders, and the simulated host last. Keep the host on top so that it exists before
  // and after everything that runs on it.
  ScopedSimHost host;
  TempDir install;
  TempDir scratch;
  ServiceEmulator emulator;
  std::shared_ptr<XrayManager> m;
};

// The cases sit on both sides of the running build: 185 is no update, 186 is. Skipping only marks
// an offer, it does not hide it, and it applies to that exact code: with 186 skipped, 187 is
// offered unmarked.
TEST_F(AppUpdateTest, CheckOffersOnlyANewerBuildAndMarksTheSkippedOne) {
  struct Case {
    std::int64_t code;
    std::int64_t skipped;
    bool hasUpdate;
    bool isSkipped;
  };
  for (const Case& c : {Case{185, 0, false, false}, Case{186, 0, true, false}, Case{186, 186, true, true},
                        Case{187, 186, true, false}}) {
    SCOPED_TRACE(c.code);
    serve(updManifest(c.code, kPackageUrl, "ab"), "zip");
    // Set before the check, because the check fills in IsSkipped. The manager is shared by the
    // cases, so 0 is written too.
    m->SkipVersion(c.skipped);
    const UpdateInfo info = m->CheckForUpdates();
    EXPECT_EQ(info.HasUpdate, c.hasUpdate);
    EXPECT_EQ(info.IsSkipped, c.isSkipped);
    if (c.hasUpdate) {
      EXPECT_EQ(info.VersionCode, c.code);
      EXPECT_EQ(info.DownloadURL, kPackageUrl);
      EXPECT_EQ(info.Download_Url, kPackageUrl);
    } else {
      // Comparing with a default object also catches a version or address left in an answer that
      // has no update.
      EXPECT_EQ(info, UpdateInfo{});
    }
  }
  EXPECT_EQ(packageRequests(), 0) << "automatic updates are off: nothing is downloaded";
}

// Every way a staging can be refused, and the one that must be accepted.
TEST_F(AppUpdateTest, StagingStagesOnlyAVerifiedPackageFromTheServiceWithAnExecutable) {
  const std::string good = updZip({{.name = "Tavrix.exe", .data = "new build"}, {.name = "xray.exe", .data = "core"}},
                                  scratch.path());
  // Overwrites the scratch archive of the first call, whose bytes are already held in the string
  // above.
  const std::string noExe = updZip({{.name = "xray.exe", .data = "core"}}, scratch.path());
  const std::string goodSha = platform::sha256Hex(good);
  std::string upperSha = goodSha;
  std::transform(upperSha.begin(), upperSha.end(), upperSha.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string url;
    std::string package;
    std::string sha256;
    bool staged;
    const char* logged;
  };
  // Each refused case spoils one thing only. The package without an executable, for example,
  // carries its own correct digest, so the refusal has to come from its contents.
  const std::vector<Case> cases{
      {"another host", "https://evil.test/dl/tavrix_update.zip", good, goodSha, false,
       "[AutoUpdate] [SEC-03] Rejected untrusted staging URL: https://evil.test/dl/tavrix_update.zip"},
      {"digest mismatch", kPackageUrl, good, platform::sha256Hex("other"), false, "[AutoUpdate] Staging SHA-256 mismatch"},
      {"no digest", kPackageUrl, good, "", false, "[AutoUpdate] Staging SHA-256 mismatch"},
      {"no executable", kPackageUrl, noExe, platform::sha256Hex(noExe), false, "holds no Tavrix.exe"},
      {"upper-case digest", kPackageUrl, good, upperSha, true, "staged and verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Removes what the previous case left, so that IsUpdateStaged and the folder listing speak for
    // this case alone.
    fs::remove_all(staging());
    // The manifest offers the same address and digest that are passed to the staging call. Even
    // the foreign address is thus part of a signed offer, and its refusal must come from the host
    // check.
    serve(updManifest(186, c.url, c.sha256), c.package);
    (void)m->CheckForUpdates();  // the signed offer a staging follows (automatic updates are off)
    // Called on the test's own thread, the staging is complete when it returns, so the checks
    // below need no waiting.
    m->StageUpdateInBackground(c.url, c.sha256, 186, "1.0.186");
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(m->IsUpdateStaged(186), c.staged);
    const UpdateProgress progress = m->GetUpdateProgress();
    // A refused background staging goes back to "idle", unlike a refused interactive update, which
    // ends in "error".
    EXPECT_EQ(progress.Status, c.staged ? "ready_to_restart" : "idle");
    EXPECT_EQ(progress.IsStaged, c.staged);
    // The downloaded archive must be gone in the accepted case too: only the unpacked folder and
    // its manifest stay.
    std::vector<std::string> expected = c.staged ? std::vector<std::string>{"files", "ready.json"} : std::vector<std::string>{};
    if (c.url == kPackageUrl || c.staged) {
      EXPECT_EQ(namesIn(staging()), expected) << "no package, no files left";
    }
    if (c.staged) {
      const auto ready = parseStagedManifest(platform::readFile(staging() / "ready.json").value()).value();
      // The case passed the upper-case digest, so equality with goodSha shows that it was
      // converted before being recorded.
      EXPECT_EQ(ready.sha256, goodSha) << "recorded in lower case";
      // Digests are kept per unpacked file as well as for the package; the installation checks the
      // files against them.
      EXPECT_EQ(ready.fileHashes.at("Tavrix.exe"), platform::sha256Hex("new build"));
      EXPECT_EQ(ready.fileHashes.at("xray.exe"), platform::sha256Hex("core"));
      m->setUpdateProgress({});
    }
    // Progress belongs to the manager and outlives a case, so it is reset before the next one
    // reads it.
    m->setUpdateProgress({});
  }
  // Five cases less the one refused by its address make four downloads; the package without a
  // digest is fetched before it is refused.
  EXPECT_EQ(packageRequests(), 4) << "the other host's package is never asked for";
}

TEST_F(AppUpdateTest, CheckWithAVerifiedStagingReportsItWithoutDownloadingAgain) {
  const std::string pkg = updZip({{.name = "Tavrix.exe", .data = "new build"}}, scratch.path());
  serve(updManifest(186, kPackageUrl, platform::sha256Hex(pkg)), pkg);
  ASSERT_TRUE(m->CheckForUpdates().HasUpdate);  // the signed offer (automatic updates are off)
  m->StageUpdateInBackground(kPackageUrl, platform::sha256Hex(pkg), 186, "1.0.186");
  ASSERT_TRUE(m->IsUpdateStaged(186));
  // Cleared so that the "ready_to_restart" expected below can only have been set by the second
  // check.
  m->setUpdateProgress({});
  {
    std::lock_guard lock(m->mu);
    // With automatic updates on, a check may start a staging of its own. That is what gives the
    // count of one package request its meaning: the existing staging was reused.
    m->settings.AutoUpdate = true;
  }
  const UpdateInfo info = m->CheckForUpdates();
  EXPECT_TRUE(info.IsStaged);
  EXPECT_EQ(m->GetUpdateProgress().Status, "ready_to_restart");
  EXPECT_EQ(m->GetUpdateProgress().SpeedStr, "Ожидание перезапуска");
  EXPECT_EQ(packageRequests(), 1);
  EXPECT_FALSE(m->IsUpdateStaged(187)) << "another version code is not the staged one";
}

TEST_F(AppUpdateTest, CancelDuringTheStagingDownloadLeavesNoPackageAndIdleProgress) {
  // Stored without compression, because 600,000 equal bytes would deflate to almost nothing and
  // the download could end before the cancellation.
  const std::string pkg = updZip({{.name = "Tavrix.exe", .data = std::string(600'000, 'x'), .store = true}}, scratch.path());
  serve(updManifest(186, kPackageUrl, platform::sha256Hex(pkg)), pkg);
  // A pause of 50 ms per chunk keeps the download running long enough to be cancelled midway.
  emulator.setScenarios({{"paths", {{"/dl/tavrix_update.zip", {{"chunk_delay_ms", 50}}}}}});
  std::thread stager([&] { m->StageUpdateInBackground(kPackageUrl, platform::sha256Hex(pkg), 186, "1.0.186"); });
  // Waits up to 1000 × 10 ms, about ten seconds, until the first bytes are reported, so that the
  // cancellation meets a download in progress.
  for (int i = 0; i < 1000 && m->GetUpdateProgress().Downloaded == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must stay an EXPECT: an ASSERT would return before join(), and destroying a joinable
  // std::thread terminates the whole test program.
  EXPECT_EQ(m->GetUpdateProgress().SpeedStr, "Фоновое скачивание...");
  m->CancelUpdate();
  // The stager thread does the clean-up, so progress and folder are final only after it has ended.
  stager.join();
  EXPECT_EQ(m->GetUpdateProgress().Status, "idle");
  EXPECT_TRUE(namesIn(staging()).empty()) << "the partial package is deleted";
  EXPECT_FALSE(m->IsUpdateStaged(0));
}

TEST_F(AppUpdateTest, InteractiveUpdateRefusesAnotherHostAndATruncatedPackage) {
  struct Case {
    std::string url;
    std::string body;
    const char* message;
  };
  // The second body is 512,000 bytes that are neither a zip archive nor a match for the offered
  // digest. The expected message is the one for an incomplete download, so that check has to come
  // before the others.
  const std::vector<Case> cases{
      {"https://evil.test/dl/tavrix_update.zip", "", "Недопустимый источник обновления [SEC-03]"},
      {kPackageUrl, std::string(500 * 1024, 'z'), "Неполная загрузка пакета [NET-03]"},
  };
  serve(updManifest(186, kPackageUrl, platform::sha256Hex("zip")), "zip");
  ASSERT_TRUE(m->CheckForUpdates().HasUpdate) << "the signed offer the update follows";
  // The temporary folder may already hold other files, so the test compares listings instead of
  // expecting an empty folder.
  const auto before = namesIn(platform::tempFolder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Replaces the package only. The manifest and the offer already recorded stay valid for both
    // cases.
    emulator.putFile("dl/tavrix_update.zip", c.body);
    const Result<void> done = m->PerformUpdate(c.url);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_EQ(m->GetUpdateProgress().Status, "error");
    EXPECT_EQ(m->GetUpdateProgress().Error, c.message);
  }
  EXPECT_EQ(namesIn(platform::tempFolder()), before) << "no package file is left";
}

// A staging in the install folder as the background staging leaves it.
void writeStaging(const fs::path& exeDir, const std::string& exeBytes, const std::string& recordedExeSha,
                  const std::string& xrayBytes = "", std::int64_t versionCode = 186) {
  const fs::path files = exeDir / "_staging" / "files";
  fs::create_directories(files);
  // A failed ASSERT in this helper returns from the helper only; the calling test is marked failed
  // but goes on.
  ASSERT_TRUE(platform::writeFile(files / "Tavrix.exe", exeBytes));
  // The recorded digest is a separate argument from the bytes, so a caller can make them disagree.
  // The package digest "aa" matches nothing, and installation is still expected to succeed: it
  // relies on the per-file digests.
  StagedManifest manifest{.fileHashes = {{"Tavrix.exe", recordedExeSha}}, .sha256 = "aa", .version = "1.0." + std::to_string(versionCode),
                          .versionCode = versionCode};
  if (!xrayBytes.empty()) {
    ASSERT_TRUE(platform::writeFile(files / "xray.exe", xrayBytes));
    // This digest always fits the bytes, so only the executable can be made to look altered.
    manifest.fileHashes["xray.exe"] = platform::sha256Hex(xrayBytes);
  }
  // The text is a snapshot of the manifest, so it is made after the optional second digest has
  // been added.
  ASSERT_TRUE(platform::writeFile(exeDir / "_staging" / "ready.json", stagedManifestText(manifest)));
}

TEST_F(AppUpdateTest, StagedInstallationReplacesTheExecutableOrDiscardsATamperedStaging) {
  const fs::path exe = install.path() / "Tavrix.exe";
  ASSERT_TRUE(platform::writeFile(exe, "old build"));
  ASSERT_TRUE(platform::writeFile(install.path() / "xray.exe", "old core"));
  // The digest belongs to "new build" while the file holds "tampered"; nothing may be replaced and
  // the staging must go.
  writeStaging(install.path(), "tampered", platform::sha256Hex("new build"));
  EXPECT_FALSE(ApplyPendingStagedUpdate(install.path(), scratch.path()));
  EXPECT_EQ(platform::readFile(exe).value(), "old build");
  EXPECT_TRUE(namesIn(staging()).empty()) << "the tampered staging is deleted";

  writeStaging(install.path(), "new build", platform::sha256Hex("new build"), "new core");
  EXPECT_TRUE(ApplyPendingStagedUpdate(install.path(), scratch.path()));
  EXPECT_EQ(platform::readFile(exe).value(), "new build");
  // Both replaced files are kept next to the new ones under an added ".old".
  EXPECT_EQ(platform::readFile(install.path() / "Tavrix.exe.old").value(), "old build");
  EXPECT_EQ(platform::readFile(install.path() / "xray.exe").value(), "new core");
  EXPECT_EQ(platform::readFile(install.path() / "xray.exe.old").value(), "old core");
  EXPECT_TRUE(namesIn(staging()).empty());
}

TEST_F(AppUpdateTest, StagedInstallationMovesTheExecutableToANumberedNameWhenOldIsLocked) {
  const fs::path exe = install.path() / "Tavrix.exe";
  ASSERT_TRUE(platform::writeFile(exe, "old build"));
  ASSERT_TRUE(platform::writeFile(install.path() / "Tavrix.exe.old", "older build"));
  // Holds the old copy as a running program for the rest of the test, so the usual name for the
  // moved executable cannot be reused.
  sim::FileHold running(install.path() / "Tavrix.exe.old", sim::HoldKind::RunningImage);
  writeStaging(install.path(), "new build", platform::sha256Hex("new build"));
  EXPECT_TRUE(ApplyPendingStagedUpdate(install.path(), scratch.path()));
  EXPECT_EQ(platform::readFile(exe).value(), "new build");
  EXPECT_EQ(platform::readFile(install.path() / "Tavrix.exe.old").value(), "older build");
  int numbered = 0;
  for (const std::string& name : namesIn(install.path())) {
    // The number is not known in advance, so the copy is found by prefix. The final dot keeps the
    // held "Tavrix.exe.old" out of the count.
    if (name.starts_with("Tavrix.exe.old.")) {
      ++numbered;
      EXPECT_EQ(platform::readFile(install.path() / name).value(), "old build");
    }
  }
  EXPECT_EQ(numbered, 1);
}

TEST_F(AppUpdateTest, StagedInstallationStoppedAfterAnyStepLeavesARunnableExecutable) {
  struct Case {
    const char* step;
    bool stagingSpoiledMeanwhile;  // the next start finds no installable staging
    const char* runnable;          // the executable after the next start
  };
  // The spoiled cases show where the point of no return lies. After "moved-aside" the old
  // executable exists only under another name and must be brought back; after "installed" the new
  // one is already in place and stays.
  for (const Case& c : {Case{"prepared", false, "new build"}, Case{"moved-aside", false, "new build"},
                        Case{"moved-aside", true, "old build"}, Case{"installed", false, "new build"},
                        Case{"installed", true, "new build"}, Case{"dependencies", false, "new build"}}) {
    const char* step = c.step;
    SCOPED_TRACE(std::string(step) + (c.stagingSpoiledMeanwhile ? ", staging spoiled" : ""));
    // Starts each case from an empty install folder, since earlier cases leave previous copies
    // behind.
    fs::remove_all(install.path());
    fs::create_directories(install.path());
    const fs::path exe = install.path() / "Tavrix.exe";
    ASSERT_TRUE(platform::writeFile(exe, "old build"));
    writeStaging(install.path(), "new build", platform::sha256Hex("new build"), "new core");
    bool reached = false;
    EXPECT_FALSE(ApplyPendingStagedUpdate(install.path(), scratch.path(), {.stopAfter = [&](std::string_view at) {
      // Remembers that the named step was really passed; otherwise a step name that never occurs
      // would test no interruption at all.
      reached = reached || at == step;
      return at == step;
    }}));
    ASSERT_TRUE(reached);
    if (c.stagingSpoiledMeanwhile) {
      // These bytes no longer match the digest in ready.json, so the next start has to reject the
      // staging.
      ASSERT_TRUE(platform::writeFile(staging() / "files" / "Tavrix.exe", "spoiled"));
    }
    // The next normal start completes the update, or keeps (restores) the old executable.
    EXPECT_EQ(ApplyPendingStagedUpdate(install.path(), scratch.path()), !c.stagingSpoiledMeanwhile);
    // The fallback text turns a missing executable into a readable mismatch instead of an
    // exception.
    EXPECT_EQ(platform::readFile(exe).value_or("no executable"), c.runnable);
    EXPECT_FALSE(ApplyPendingStagedUpdate(install.path(), scratch.path())) << "nothing is left to install";
  }
}

TEST_F(AppUpdateTest, CleanupRemovesPreviousCopiesAndTemporaryFilesOnly) {
  // Only the first three are to be removed. A number after ".old" still counts as a previous copy,
  // while "NOTES.TMP" stays because the suffix is matched by case.
  for (const char* name : {"xray.exe.old", "Tavrix.exe.old.1700000000", "settings.json.tmp", "notes.txt", "NOTES.TMP"}) {
    ASSERT_TRUE(platform::writeFile(install.path() / name, "x"));
  }
  // Folders stay even when their names end like those of removable files.
  fs::create_directories(install.path() / "backup.old");
  fs::create_directories(install.path() / "cache.tmp");
  cleanupOldBinaries(install.path());
  EXPECT_EQ(namesIn(install.path()), (std::vector<std::string>{"NOTES.TMP", "backup.old", "cache.tmp", "notes.txt"}));
}

TEST_F(AppUpdateTest, CheckRefusesAnUnsignedOrWronglySignedManifestAndSaysWhy) {
  {
    std::lock_guard lock(m->mu);
    // Automatic updates are on here so that a wrongly accepted manifest would lead to a download
    // and break the zero count below.
    m->settings.AutoUpdate = true;
  }
  const std::string manifest = updManifest(186, kPackageUrl, platform::sha256Hex("zip"));
  // The two forgeries differ: this one covers the right bytes with a foreign key, the next one
  // covers other bytes, a manifest for 187.
  const std::string otherKeySignature = testing::signUpdateBytes(manifest, scratch.path(), testing::makeUntrustedSigningKey(scratch.path()));
  const std::string otherBodySignature = testing::signUpdateBytes(updManifest(187, kPackageUrl, "ab"), scratch.path());
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // nullopt: the service has no signature file
    std::string_view message;
  };
  const std::vector<Case> cases{
      {"unsigned", std::nullopt, kUnsignedManifestMessage},
      {"signed by another key", otherKeySignature, kBadSignatureMessage},
      {"signature of another manifest", otherBodySignature, kBadSignatureMessage},
      {"not base64", std::string("%%%"), kBadSignatureMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(manifest, "zip");
    if (c.signature) {
      emulator.putFile("dl/version.json.sig", *c.signature);
      // Clears the 404 set by the unsigned case, which would otherwise hide the signature file
      // just written.
      emulator.setScenarios(Json::object());
    } else {
      fs::remove(emulator.dataDir() / "dl" / "version.json.sig");
      // Deleting the file is not enough to make the manifest unsigned: the end of this test has
      // neither file nor 404 and expects the offer to be accepted.
      emulator.setScenarios({{"paths", {{"/dl/version.json.sig", {{"status", 404}}}}}});
    }
    const UpdateInfo info = m->CheckForUpdates();
    EXPECT_FALSE(info.HasUpdate);
    EXPECT_EQ(info.Error, c.message);
    EXPECT_EQ(toJson(info).value("error", ""), c.message) << "the page shows the reason";
    EXPECT_EQ(m->GetUpdateProgress().Status, "error");
    EXPECT_EQ(m->GetUpdateProgress().Error, c.message);
    const Result<void> performed = m->PerformUpdate(kPackageUrl);
    ASSERT_FALSE(performed) << "no update without a signed offer";
  }
  EXPECT_FALSE(fs::exists(staging() / "ready.json"));
  EXPECT_EQ(packageRequests(), 0) << "nothing of a refused manifest is downloaded";

  // The same manifest signed with the key the profile trusts is offered.
  fs::remove(emulator.dataDir() / "dl" / "version.json.sig");
  emulator.setScenarios(Json::object());
  m->SkipVersion(186);  // no background staging in this test
  const UpdateInfo info = m->CheckForUpdates();
  EXPECT_TRUE(info.HasUpdate);
  EXPECT_EQ(info.VersionCode, 186);
  EXPECT_TRUE(info.Error.empty());
}

TEST_F(AppUpdateTest, AStagedBuildThatIsOlderOrNoLongerOfferedIsNeverInstalled) {
  const fs::path exe = install.path() / "Tavrix.exe";
  ASSERT_TRUE(platform::writeFile(exe, "running build 185"));
  // An older build staged (by an earlier version, or planted): deleted, not installed.
  writeStaging(install.path(), "build 100", platform::sha256Hex("build 100"), "", 100);
  // The digest of build 100 is correct, so the refusal rests on its version being lower than the
  // running one.
  EXPECT_FALSE(ApplyPendingStagedUpdate(install.path(), scratch.path()));
  EXPECT_EQ(platform::readFile(exe).value(), "running build 185");
  EXPECT_FALSE(fs::exists(staging() / "ready.json"));

  // A staged 186 while the service's manifest went back to 185: the check deletes the staging,
  // and the page's update action refuses with the reason.
  writeStaging(install.path(), "build 186", platform::sha256Hex("build 186"));
  ASSERT_FALSE(m->IsUpdateStaged(186)) << "no signed manifest offers it yet";
  serve(updManifest(185, kPackageUrl, "aa"), "zip");
  // An offer of the running build gives a default answer without an error, yet the check still has
  // to remove the staged 186.
  EXPECT_EQ(m->CheckForUpdates(), UpdateInfo{});
  EXPECT_FALSE(fs::exists(staging() / "ready.json")) << "the withdrawn build's staging is deleted";
  const Result<void> performed = m->PerformUpdate(kPackageUrl);
  ASSERT_FALSE(performed);
  EXPECT_NE(m->GetUpdateProgress().Error.find("[SEC-01]"), std::string::npos) << m->GetUpdateProgress().Error;
  EXPECT_EQ(platform::readFile(exe).value(), "running build 185");
  EXPECT_EQ(packageRequests(), 0);
}

TEST(AppUpdateManifest, ParsesThePcMemberAndRefusesOtherShapes) {
  const auto parsed = parseUpdateManifest(updManifest(186, kPackageUrl, "AB"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->versionCode, 186);
  // The parser keeps the digest's case as it came; lower case appears only in the staged manifest.
  EXPECT_EQ(parsed->sha256, "AB");
  // Covers empty text, a non-object root, a "pc" that is not an object, a version code given as a
  // string, and a web page in place of JSON. Each must yield no value.
  for (const char* bad : {"", "[]", "{\"pc\":1}", "{\"pc\":{\"version_code\":\"186\"}}", "<html>"}) {
    EXPECT_FALSE(parseUpdateManifest(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrix
