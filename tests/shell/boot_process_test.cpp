// The client binary booting on a private simulated host, as a real process.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "manager/app_dirs.h"
#include "manager/xray_manager.h"
#include "platform/sim/sim_host.h"
#include "support/helper_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;

class BootProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::setAdmin(true);
    appDir = GetSafeAppDir();
  }

  testing::ProcessResult boot(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TAVRIX_BINARY);
    return runProcess(args);
  }
  std::string bootLog() { return readFile(appDir / "boot_debug.log").value_or(""); }
  bool logHas(const std::string& text) { return bootLog().find(text) != std::string::npos; }
  std::size_t count(const std::string& text) {
    const std::string log = bootLog();
    std::size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }

  testing::ScopedSimHost host;
  fs::path appDir;
};

TEST_F(BootProcessTest, ElevatedStartWritesItsBootLogAndEndsWithZero) {
  const auto run = boot({"--minimized"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string log = bootLog();
  const std::regex banner(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} === Tavrix VPN v1\.0\.185 Boot \(PID: \d+, Args: \[\S+ --minimized\]\) ===$)");
  const auto firstLine = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(firstLine, banner)) << firstLine;
  for (const char* line : {"Boot: Acquired primary single-instance mutex.",
                           "Boot: Purging orphan WebView2 processes and stale locks...",
                           "Boot: Running elevated as Administrator."}) {
    EXPECT_TRUE(logHas(line)) << line << "\n" << log;
  }
  EXPECT_TRUE(fs::is_directory(appDir / "logs"));
  EXPECT_TRUE(fs::is_directory(appDir / "webview_data"));
  EXPECT_TRUE(sim::messageBoxes().empty());
}

TEST_F(BootProcessTest, RefusedElevationShowsTheWarningAndEndsWithZero) {
  sim::setAdmin(false);
  sim::setUacAccepts(false);
  const auto run = boot();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(logHas("Boot: Process is non-elevated. Requesting UAC elevation restart..."));
  EXPECT_TRUE(logHas("Boot: RestartAsAdmin failed or cancelled by user."));
  EXPECT_FALSE(logHas("Boot: Running elevated as Administrator."));
  const auto boxes = sim::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Tavrix VPN — Требуются права Администратора");
  EXPECT_TRUE(boxes[0].text.starts_with("Для полноценной работы Tavrix VPN требуются права Администратора"));
  EXPECT_EQ(boxes[0].style, 0x30u);
  ASSERT_EQ(sim::shellExecutes().size(), 1u);
  EXPECT_EQ(sim::shellExecutes()[0].verb, "runas");
}

TEST_F(BootProcessTest, ElevatedByHandWithoutRightsIsNotElevatedAgain) {
  sim::setAdmin(false);
  const auto run = boot({"--elevated"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(sim::shellExecutes().empty()) << "no second elevation attempt";
  ASSERT_EQ(sim::messageBoxes().size(), 1u);
  EXPECT_EQ(sim::messageBoxes()[0].caption, "Tavrix VPN — Требуются права Администратора");
}

TEST_F(BootProcessTest, AcceptedElevationHandsOverToTheElevatedCopy) {
  sim::setAdmin(false);
  sim::setUacAccepts(true);
  const auto run = boot({"--autostart", "tavrix://import?url=x"});
  EXPECT_EQ(run.exitCode, 0);
  const auto calls = sim::shellExecutes();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].verb, "runas");
  EXPECT_EQ(calls[0].parameters, R"("--elevated" "--autostart" "tavrix://import?url=x")");
  EXPECT_EQ(calls[0].show, 1);
  EXPECT_GT(calls[0].result, 32);
  // The elevated copy boots on its own; wait for its way out.
  for (int i = 0; i < 200 && count("no window is created") < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(count("Boot: Running elevated as Administrator."), 1u) << bootLog();
  EXPECT_TRUE(logHas("Args: [" + std::string(TAVRIX_BINARY) + " --elevated --autostart tavrix://[REDACTED]]"))
      << bootLog();
}

TEST_F(BootProcessTest, SecondInstanceLeavesItsDeepLinkPendingAndEndsWithZero) {
  testing::HelperProcess primary({"hold-mutex", "Global\\TavrixVPN_SingleInstance_Mutex"});
  ASSERT_TRUE(primary.readLine() == "held");
  const std::string link = "tavrix://import?key=0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a10";
  const auto run = boot({link, "tavrix://second"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(logHas("Boot: Acquired primary single-instance mutex."));
  EXPECT_EQ(readFile(appDir / "pending_deeplink.txt").value_or(""), link) << "only the first link is handed over";
  EXPECT_FALSE(fs::exists(appDir / "pending_deeplink.tmp"));
}

TEST_F(BootProcessTest, SupervisorModeRunsNothingElse) {
  const auto run = boot({"--supervisor", "4242"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(logHas("=== Tavrix VPN v1.0.185 Boot"));
  EXPECT_FALSE(logHas("Boot: Acquired primary single-instance mutex."));
  EXPECT_FALSE(fs::exists(settingsFilePath(appDir)));
}

TEST_F(BootProcessTest, CommandLineDeepLinksStoreTheLastSafeKey) {
  const std::string accepted = "tavrix://import?url=https%3A%2F%2Fapp.tavrix.test%2Fsub%2Fgood";
  const auto run = boot({accepted, "tavrix://import?url=http%3A%2F%2Fevil.test%2Fsub%2Fbad"});
  EXPECT_EQ(run.exitCode, 0);
  auto m = NewXrayManager();
  EXPECT_EQ(m->GetSettings().SubURL, "https://app.tavrix.test/sub/good") << "the unsafe later link is ignored";
  const auto stored = Json::parse(readFile(settingsFilePath(appDir)).value())["subUrl"].get<std::string>();
  EXPECT_TRUE(stored.starts_with("dpapi:"));
  EXPECT_TRUE(sim::messageBoxes().empty()) << "a rejected link shows no message";
  EXPECT_EQ(bootLog().find("app.tavrix.test/sub/good"), std::string::npos) << "the key never reaches the log";
}

TEST_F(BootProcessTest, UpdateLeftoversAreDeleted) {
  testing::TempDir temp;
  ::setenv("TEMP", temp.path().c_str(), 1);
  for (const char* name : {"Tavrix-VPN-Setup.exe", "tavrix_update.zip"}) ASSERT_TRUE(writeFile(temp.path() / name, "x"));
  ASSERT_TRUE(writeFile(temp.path() / "keep.txt", "x"));
  const auto run = boot();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(fs::exists(temp.path() / "Tavrix-VPN-Setup.exe"));
  EXPECT_FALSE(fs::exists(temp.path() / "tavrix_update.zip"));
  EXPECT_TRUE(fs::exists(temp.path() / "keep.txt"));
}

}  // namespace
}  // namespace tavrix
