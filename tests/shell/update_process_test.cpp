// The whole update with real processes: a copy of the client in its own install folder checks the
// service emulator's manifest, stages a newer build of itself in the background, and on the page's
// update action hands over to its supervisor instance, which installs it and starts it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "manager/xray_manager.h"
#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "support/helper_process.h"
#include "support/service_emulator.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "update/update_fixtures.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

class UpdateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::setAdmin(true);
    ::setenv("TAVRIX_WEBVIEW_BROWSER", "none", 1);
    ::setenv("TAVRIX_WEBVIEW_URL_FILE", (scratch.path() / "url.txt").c_str(), 1);
    appDir = GetSafeAppDir();
  }
  void TearDown() override {
    for (const pid_t pid : othersToEnd) ::kill(pid, SIGKILL);
    ::unsetenv("TAVRIX_WEBVIEW_URL_FILE");
  }

  std::string bootLog() { return platform::readFile(appDir / "boot_debug.log").value_or(""); }
  std::size_t countInLog(const std::string& text) {
    const std::string log = bootLog();
    std::size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  bool waitFor(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // A bound function of the page, called as the page calls it (a POST to the view's bridge).
  Json callPage(const std::string& name, const std::string& args = "[]") {
    const std::string base = trim(platform::readFile(scratch.path() / "url.txt").value_or(""));
    const auto run = testing::runProcess({"/usr/bin/curl", "-s", "--noproxy", "*", "-X", "POST", "--data", args, base + "call/" + name});
    const auto answer = Json::parse(run.out, nullptr, false);
    return answer.is_object() ? answer.value("result", Json()) : Json();
  }

  static constexpr const char* kLoopLine = "Boot: Step 8 - RunSafeWebViewLoop(w) entering message loop...";
  testing::ScopedSimHost host;
  testing::TempDir install;
  testing::TempDir scratch;
  fs::path appDir;
  std::vector<pid_t> othersToEnd;
};

TEST_F(UpdateProcessTest, StagedUpdateIsInstalledBySupervisorAndTheNewBuildRuns) {
  testing::ServiceEmulator emulator;
  const fs::path exe = install.path() / "Tavrix.exe";
  // The installed program without its debugging sections, as a release build ships (the test
  // builds carry hundreds of megabytes of them, beyond what the package's unpacking accepts).
  const auto stripped = testing::runProcess({"/usr/bin/objcopy", "--strip-debug", TAVRIX_BINARY, exe.string()});
  ASSERT_EQ(stripped.exitCode, 0) << stripped.err;
  // The newer build: the same program with a mark at its end, which the override file names.
  const std::string newBuild = platform::readFile(exe).value() + "\nnewer test build\n";
  const std::string newSha = platform::sha256Hex(newBuild);
  ASSERT_TRUE(platform::writeFile(install.path() / "version_override.json",
                                  Json{{newSha, {{"version", "1.0.186"}, {"version_code", 186}}}}.dump()));
  testing::writeZip(scratch.path() / "package.zip", {{.name = "Tavrix.exe", .data = newBuild, .store = true}});
  const std::string package = platform::readFile(scratch.path() / "package.zip").value();
  emulator.putFile("dl/tavrix_186.zip", package);
  emulator.putFile("dl/version.json",
                   Json{{"pc", {{"version", "1.0.186"}, {"version_code", 186}, {"changelog", "test"},
                                {"download_url", "https://app.tavrix.test/dl/tavrix_186.zip"},
                                {"sha256", platform::sha256Hex(package)}}}}.dump());
  {
    auto settingsWriter = NewXrayManager();
    std::lock_guard lock(settingsWriter->mu);
    settingsWriter->settings.AutoUpdate = true;
    settingsWriter->saveSettings();
  }

  const pid_t old = testing::startProcess({exe.string(), "--minimized"});
  struct EndOld {
    pid_t pid;
    bool reaped = false;
    ~EndOld() {
      if (!reaped) ::kill(pid, SIGKILL);
    }
  } endOld{old};
  ASSERT_TRUE(waitFor([&] { return countInLog(kLoopLine) == 1; }, 60)) << bootLog();
  EXPECT_EQ(countInLog("=== Tavrix VPN v1.0.185 Boot"), 1u);
  const Json info = callPage("api_checkUpdate");
  EXPECT_EQ(info.value("hasUpdate", false), true) << info.dump();
  ASSERT_TRUE(waitFor([&] { return callPage("api_getUpdateProgress").value("status", "") == "ready_to_restart"; }, 60))
      << callPage("api_getUpdateProgress").dump() << bootLog();

  EXPECT_EQ(callPage("api_performUpdate", "[\"\"]").value("status", ""), "started");
  const auto oldExit = testing::reapChild(old, std::chrono::seconds(30));
  endOld.reaped = oldExit.has_value();
  EXPECT_EQ(oldExit.value_or(-1), 0) << "the old instance ends by itself";

  ASSERT_TRUE(waitFor([&] { return countInLog(kLoopLine) == 2; }, 90)) << bootLog();
  std::smatch found;
  const std::string log = bootLog();
  ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(=== Tavrix VPN v1\.0\.186 Boot \(PID: (\d+), Args: \[[^\]]*\]\) ===)")))
      << log;
  const pid_t fresh = static_cast<pid_t>(std::stoi(found[1].str()));
  othersToEnd.push_back(fresh);
  EXPECT_EQ(::kill(fresh, 0), 0) << "the new build runs";
  EXPECT_EQ(platform::sha256Hex(platform::readFile(exe).value()), newSha) << "the new executable is in place";
  EXPECT_NE(log.find("Boot: update supervisor for PID " + std::to_string(old)), std::string::npos);
  EXPECT_NE(log.find("[Supervisor] Staged update installed."), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(install.path() / "Tavrix.exe.old"); }, 30))
      << "the previous executable is removed at the new build's start";
  EXPECT_FALSE(fs::exists(install.path() / "_staging" / "ready.json"));
}

}  // namespace
}  // namespace tavrix
