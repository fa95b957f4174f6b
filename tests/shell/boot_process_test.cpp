// The client binary booting on a private simulated host, as a real process.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <signal.h>
#include <thread>

#include "common/cancel.h"
#include "common/json.h"
#include "common/text.h"
#include "model/app_dirs.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "profile/build_profile.h"
#include "shell/new_manager.h"
#include "shell/tray_broker.h"
#include "platform/window.h"
#include "platform/sim/sim_host.h"
#include "net/http_client.h"
#include "support/helper_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;

// Starts the real client binary and judges it from outside: by its exit code, the boot log, files
// in the app folder and the records of the simulated host, which the test and the client share.
// Tests use boot for starts that end by themselves and bootToWindow for those that stay running.
class BootProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Elevated is the default here, so a start goes on to the main loop; tests about elevation
    // switch it off before they boot.
    sim::setAdmin(true);
    // No browser window in tests: the view only serves its page on loopback.
    ::setenv("TAVRIX_WEBVIEW_BROWSER", "none", 1);
    // Asked once the simulated host exists, so that it names the folder the client will use on
    // that host.
    appDir = GetSafeAppDir();
  }

  // A boot that ends by itself before the main window (another instance, elevation, supervisor).
  testing::ProcessResult boot(std::vector<std::string> args = {}) {
    // The program's path goes first because the list is the complete argument list, including the
    // program itself.
    args.insert(args.begin(), TAVRIX_BINARY);
    return runProcess(args);
  }

  // A client start on a loaded machine may take many seconds; the wait ends as soon as the line is there.
  bool waitForLog(const std::string& text, std::size_t times = 1) {
    // Checks the log every 20 ms and gives up after 30 seconds with false, leaving it to the
    // caller to fail the test.
    return CancelToken::background().waitUntil([&] { return count(text) >= times; }, std::chrono::seconds(30),
                                               std::chrono::milliseconds(20));
  }

  // A boot that reaches the main message loop; it is then ended as the system would end it.
  int bootToWindow(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TAVRIX_BINARY);
    const pid_t pid = testing::startProcess(args);
    // The result is kept rather than asserted at once, so the client is ended and reaped even when
    // it never got as far as the loop. A client that does not end within 10 seconds gives -1,
    // which no caller expects.
    const bool reached = waitForLog(kLoopLine);
    ::kill(pid, SIGTERM);
    const auto code = testing::reapChild(pid, std::chrono::seconds(10));
    EXPECT_TRUE(reached) << bootLog();
    return code.value_or(-1);
  }

  // A process id above Linux's largest (2^22), so the supervisor never waits for a real process.
  static constexpr const char* kNoSuchProcess = "4194399";
  // Written when start-up is complete, so tests take it as the sign that the client is ready. It
  // has to match the client's log text exactly; otherwise each wait runs to its limit.
  static constexpr const char* kLoopLine = "Boot: Step 8 - RunSafeWebViewLoop(w) entering message loop...";
  std::string bootLog() { return platform::readFile(appDir / "boot_debug.log").value_or(""); }
  bool logHas(const std::string& text) { return bootLog().find(text) != std::string::npos; }
  std::size_t count(const std::string& text) {
    const std::string log = bootLog();
    std::size_t n = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }

  testing::ScopedSimHost host;
  fs::path appDir;
};

TEST_F(BootProcessTest, ElevatedStartReachesTheMainLoopAndEndsWithZeroOnTermination) {
  EXPECT_EQ(bootToWindow({"--minimized"}), 0);
  const std::string log = bootLog();
  // The pattern is anchored at both ends, so the banner must be the whole first line. \S+ stands
  // for the program's path, which therefore may not contain blanks.
  const std::regex banner(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} === Tavrix VPN v1\.0\.185 Boot \(PID: \d+, Args: \[\S+ --minimized\]\) ===$)");
  const auto firstLine = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(firstLine, banner)) << firstLine;
  for (const char* line : {"Boot: Acquired primary single-instance mutex.",
                           "Boot: Purging orphan WebView2 processes and stale locks...",
                           "Boot: Running elevated as Administrator.",
                           "Boot: WebView2 initialized successfully.", "Boot: Step 2 - w.Init (TSFGuardInitJS)",
                           "Boot: Step 6 - StartWebViewLifecycleWatchdog", "Boot: termination notification received"}) {
    EXPECT_TRUE(logHas(line)) << line << "\n" << log;
  }
  EXPECT_TRUE(fs::is_directory(appDir / "logs"));
  EXPECT_TRUE(fs::is_directory(appDir / "webview_data"));
  EXPECT_TRUE(sim::messageBoxes().empty());
  const Json limits = sim::readState()["records"]["memoryLimits"];
  // The memory limit must be set exactly once, at 512 MiB, that is 536870912 bytes.
  ASSERT_EQ(limits.size(), 1u) << limits.dump();
  EXPECT_EQ(limits[0]["softBytes"], 512ull * 1024 * 1024);
}

TEST_F(BootProcessTest, MainWindowServesThePageWithTheGuardScriptFirst) {
  testing::TempDir dir;
  const fs::path urlFile = dir.path() / "url.txt";
  ::setenv("TAVRIX_WEBVIEW_URL_FILE", urlFile.c_str(), 1);
  const pid_t pid = testing::startProcess({TAVRIX_BINARY});
  ASSERT_TRUE(waitForLog(kLoopLine)) << bootLog();
  const std::string url = trim(platform::readFile(urlFile).value_or(""));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // The page can be fetched only while the client runs, so this comes before the signal. Its
  // content is checked after the client has been reaped, so a failed check on the page leaves no
  // process behind.
  auto page = httpRequest({.url = url, .limits = {.total = std::chrono::seconds(5)}});
  ::kill(pid, SIGTERM);
  EXPECT_EQ(testing::reapChild(pid, std::chrono::seconds(10)).value_or(-1), 0);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->status, 200);
  // The positions in the served text stand for the order of execution: a script that appears
  // earlier in the page runs earlier.
  const auto guard = page->body.find("contextmenu");
  const auto links = page->body.find("window.__tavrixLinks = {");
  const auto own = page->body.find("id=\"power-btn\"");
  ASSERT_NE(guard, std::string::npos) << "the shortcut guard is in the page";
  ASSERT_NE(links, std::string::npos) << "the service's links are given to the page";
  ASSERT_NE(own, std::string::npos) << "the main page is served";
  EXPECT_LT(guard, own) << "the init scripts come before the page's own scripts";
  EXPECT_LT(links, own) << "the init scripts come before the page's own scripts";
  EXPECT_NE(page->body.find(std::string(buildProfile().supportBotUrl)), std::string::npos)
      << "the links are the build profile's";
  EXPECT_TRUE(logHas("Boot: Synchronously showed main window (HWND=0x")) << bootLog();
}

TEST_F(BootProcessTest, RefusedElevationShowsTheWarningAndEndsWithZero) {
  sim::setAdmin(false);
  // The user's refusal is simulated, so there must be one attempt with "runas", then one message
  // box, and still exit code 0, because a refusal is not treated as a crash.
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
  // The --elevated argument marks a start that has already been through elevation. If rights are
  // missing even so, asking again could repeat without end, so the client shows the warning and
  // stops.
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
  // The marker is put in front of the original arguments and every argument is quoted separately,
  // so the deep link reaches the elevated copy as one piece.
  EXPECT_EQ(calls[0].parameters, R"("--elevated" "--autostart" "tavrix://import?url=x")");
  EXPECT_EQ(calls[0].show, 1);
  // ShellExecute reports success with a value above 32.
  EXPECT_GT(calls[0].result, 32);
  // The elevated copy boots on its own up to its main window; then it is ended.
  const bool reached = waitForLog(kLoopLine);
  // Checked before the signal is sent, because kill with process id 0 would signal the test's own
  // process group.
  ASSERT_GT(calls[0].processId, 0);
  ::kill(calls[0].processId, SIGTERM);
  // The elevated copy was not started by the test, so it cannot be reaped here. Signal 0 only asks
  // whether the process still exists: 500 tries of 20 ms give it about 10 seconds.
  for (int i = 0; i < 500 && ::kill(calls[0].processId, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reached) << bootLog();
  EXPECT_EQ(count("Boot: Running elevated as Administrator."), 1u) << bootLog();
  // The log shows that the link was passed on but hides everything after its scheme, since a link
  // can carry a key.
  EXPECT_TRUE(logHas("Args: [" + std::string(TAVRIX_BINARY) + " --elevated --autostart tavrix://[REDACTED]]"))
      << bootLog();
}

TEST_F(BootProcessTest, SecondInstanceLeavesItsDeepLinkPendingAndEndsWithZero) {
  // The helper holds the mutex but stands for an instance that takes no messages, so the link has
  // to be left in a file. Waiting for "held" makes sure the mutex is taken before the client
  // starts.
  testing::HelperProcess primary({"hold-mutex", "Global\\TavrixVPN_SingleInstance_Mutex"});
  ASSERT_TRUE(primary.readLine() == "held");
  const std::string link = "tavrix://import?key=0b5a6d4e-95b7-4a3c-8f1e-2f5c8b3d9a10";
  const auto run = boot({link, "tavrix://second"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(logHas("Boot: Acquired primary single-instance mutex."));
  EXPECT_EQ(platform::readFile(appDir / "pending_deeplink.txt").value_or(""), link) << "only the first link is handed over";
  // The temporary file must be gone, which shows that no half-finished hand-over is left beside
  // the real one.
  EXPECT_FALSE(fs::exists(appDir / "pending_deeplink.tmp"));
}

// The test process talks to the running client's broker window as a second instance would.
std::optional<platform::LResult> sendDeepLinkBody(const std::string& body) {
  const platform::Hwnd broker = platform::findWindow(kBrokerClassName, kBrokerWindowTitle);
  // A missing window gives no value, which keeps it apart from a window that answers 0 to refuse
  // the link.
  if (broker == 0) return std::nullopt;
  // The size is the text's length without a closing zero. The record points into body, which stays
  // alive until the call below returns.
  const platform::CopyData record{kDeepLinkCopyDataTag, static_cast<std::uint32_t>(body.size()), body.data()};
  return platform::sendMessageTimeout(broker, platform::kWmCopydata, 0, reinterpret_cast<platform::LParam>(&record),
                                      5000);
}

TEST_F(BootProcessTest, SecondStartHandsItsDeepLinkToTheRunningInstanceOverItsBrokerWindow) {
  const pid_t first = testing::startProcess({TAVRIX_BINARY, "--minimized"});
  ASSERT_TRUE(waitForLog(kLoopLine)) << bootLog();
  const platform::Hwnd broker = platform::findWindow(kBrokerClassName, kBrokerWindowTitle);
  ASSERT_NE(broker, 0u);
  EXPECT_EQ(platform::windowProcessId(broker), static_cast<std::uint32_t>(first));

  const auto second = boot({"tavrix://import?key=sub_abc123"});
  EXPECT_EQ(second.exitCode, 0);
  // The second start may end before the first instance has stored the key, so the test waits for
  // this line before it reads the settings.
  EXPECT_TRUE(waitForLog("handleReceivedDeepLink: the link's key is stored")) << bootLog();
  EXPECT_EQ(NewXrayManager()->GetSettings().SubURL, "https://app.tavrix.test/sub/abc123")
      << "the running instance stored the handed key";
  EXPECT_FALSE(fs::exists(appDir / "pending_deeplink.txt")) << "the running instance took the link";
  EXPECT_EQ(count("Boot: Acquired primary single-instance mutex."), 1u) << "the second start did not become primary";

  const std::string prefix = "tavrix://import?key=sub_abc123&pad=";
  // Checks the size limit from both sides. The prefix has 35 characters, so 4061 of padding make
  // 4096, which is accepted with 1; one more makes 4097, which is refused with 0.
  EXPECT_EQ(sendDeepLinkBody(prefix + std::string(4096 - prefix.size(), 'p')), platform::LResult{1});
  EXPECT_EQ(sendDeepLinkBody(prefix + std::string(4097 - prefix.size(), 'p')), platform::LResult{0});

  ::kill(first, SIGTERM);
  EXPECT_EQ(testing::reapChild(first, std::chrono::seconds(10)).value_or(-1), 0);
}

TEST_F(BootProcessTest, AFrozenFirstInstanceIsEndedAndTheSecondStartTakesOver) {
  // The first instance holds the single-instance mutex and its windows, but its UI thread takes
  // no message any more.
  testing::HelperProcess frozen({"frozen-instance"});
  // The second start must not begin until the helper has its mutex and windows and has stopped
  // answering.
  ASSERT_EQ(frozen.readLine().value_or("<no answer>"), "frozen");
  const pid_t second = testing::startProcess({TAVRIX_BINARY, "--minimized"});
  EXPECT_TRUE(waitForLog(kLoopLine)) << bootLog();
  EXPECT_TRUE(logHas(strf("RestoreExistingInstance: the running instance (PID %d) does not answer", frozen.pid())));
  // The helper writes no such line, so the single match belongs to the second start, which got the
  // mutex after the frozen process was ended.
  EXPECT_EQ(count("Boot: Acquired primary single-instance mutex."), 1u) << bootLog();
  EXPECT_TRUE(frozen.waitEnded(std::chrono::seconds(5)));
  const platform::Hwnd broker = platform::findWindow(kBrokerClassName, kBrokerWindowTitle);
  EXPECT_EQ(platform::windowProcessId(broker), static_cast<std::uint32_t>(second)) << "the new start owns the broker";
  ::kill(second, SIGTERM);
  EXPECT_EQ(testing::reapChild(second, std::chrono::seconds(10)).value_or(-1), 0);
}

TEST_F(BootProcessTest, TwoCloseRequestsToTheBrokerEndTheClientOnceWithZero) {
  const pid_t client = testing::startProcess({TAVRIX_BINARY, "--minimized"});
  ASSERT_TRUE(waitForLog(kLoopLine)) << bootLog();
  const platform::Hwnd broker = platform::findWindow(kBrokerClassName, kBrokerWindowTitle);
  ASSERT_NE(broker, 0u);
  // The first request must be delivered. The second may come too late, so its result is not
  // checked; if it does arrive, it must not run the shutdown again.
  EXPECT_TRUE(platform::postMessage(broker, platform::kWmClose, 0, 0));
  platform::postMessage(broker, platform::kWmClose, 0, 0);  // may find the broker already gone
  EXPECT_EQ(testing::reapChild(client, std::chrono::seconds(10)).value_or(-1), 0) << bootLog();
  // Both requests may be logged, so one or more lines are accepted here, while the closing steps
  // below must each appear exactly once.
  EXPECT_GE(count("TriggerGracefulAppExit: initiated app shutdown"), 1u);
  EXPECT_EQ(count("Boot: RunSafeWebViewLoop(w) exited, main() finishing."), 1u) << "the way out ran once";
  EXPECT_EQ(count("Defer: w.Destroy() completed."), 1u) << bootLog();
  EXPECT_EQ(platform::findWindow(kBrokerClassName, kBrokerWindowTitle), 0u);
}

TEST_F(BootProcessTest, CurrentFolderLeavesTheSearchesBeforeTheBootMovesIntoTheAppFolder) {
  // The supervisor would end by starting a whole elevated client, which would write a record of its own.
  sim::setUacAccepts(false);
  const auto run = boot({"--supervisor", kNoSuchProcess});
  EXPECT_EQ(run.exitCode, 0);
  const Json records = sim::readState()["records"]["searchHardening"];
  ASSERT_EQ(records.size(), 1u);
  // The record holds the folder that was current when the hardening was applied. Had the client
  // moved to the app folder first, the two paths would be equal.
  EXPECT_NE(records[0]["cwd"].get<std::string>(), appDir.string()) << "the user-writable folder was current already";
}

TEST_F(BootProcessTest, SupervisorModeRunsNothingElse) {
  // The supervisor's last step starts the program elevated; refused here, so that only the
  // supervisor's own run is seen.
  sim::setUacAccepts(false);
  const auto run = boot({"--supervisor", kNoSuchProcess});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(logHas("=== Tavrix VPN v1.0.185 Boot"));
  EXPECT_TRUE(logHas("[Supervisor] Could not start")) << bootLog();
  EXPECT_FALSE(logHas("Boot: Acquired primary single-instance mutex."));
  // No settings file means that this mode ended without saving any settings.
  EXPECT_FALSE(fs::exists(settingsFilePath(appDir)));
}

TEST_F(BootProcessTest, CommandLineDeepLinksStoreTheLastSafeKey) {
  const std::string accepted = "tavrix://import?url=https%3A%2F%2Fapp.tavrix.test%2Fsub%2Fgood";
  // The first link decodes to an https address on the service's host and is stored. The second
  // decodes to plain http and is skipped, so the last acceptable link wins, not simply the last
  // one.
  EXPECT_EQ(bootToWindow({accepted, "tavrix://import?url=http%3A%2F%2Fevil.test%2Fsub%2Fbad"}), 0);
  auto m = NewXrayManager();
  EXPECT_EQ(m->GetSettings().SubURL, "https://app.tavrix.test/sub/good") << "the unsafe later link is ignored";
  const auto stored = Json::parse(platform::readFile(settingsFilePath(appDir)).value())["subUrl"].get<std::string>();
  // The file holds the key in protected form, marked by the prefix, while GetSettings above
  // returns it readable.
  EXPECT_TRUE(stored.starts_with("dpapi:"));
  EXPECT_TRUE(sim::messageBoxes().empty()) << "a rejected link shows no message";
  EXPECT_EQ(bootLog().find("app.tavrix.test/sub/good"), std::string::npos) << "the key never reaches the log";
}

TEST_F(BootProcessTest, ACommandLineDeepLinkDoesNotReplaceTheStoredKey) {
  {
    // Stores the user's own key before the client starts. The block releases the lock and then the
    // manager, so this process no longer holds the settings when the client loads them.
    auto m = NewXrayManager();
    std::lock_guard lock(m->mu);
    m->settings.SubURL = "https://sub.example.org/mine";
    m->saveSettings();
  }
  EXPECT_EQ(bootToWindow({"tavrix://import?url=https%3A%2F%2Fapp.tavrix.test%2F..%2F..%2F..%2Fevil"}), 0);
  EXPECT_EQ(NewXrayManager()->GetSettings().SubURL, "https://sub.example.org/mine")
      << "another key waits for the user's confirmation on the page";
}

TEST_F(BootProcessTest, UpdateLeftoversAreDeleted) {
  testing::TempDir temp;
  ::setenv("TEMP", temp.path().c_str(), 1);
  for (const char* name : {"Tavrix-VPN-Setup.exe", "tavrix_update.zip"}) ASSERT_TRUE(platform::writeFile(temp.path() / name, "x"));
  // This file has no update name and must survive, which shows that the clean-up goes by name and
  // does not empty the folder.
  ASSERT_TRUE(platform::writeFile(temp.path() / "keep.txt", "x"));
  EXPECT_EQ(bootToWindow(), 0);
  EXPECT_FALSE(fs::exists(temp.path() / "Tavrix-VPN-Setup.exe"));
  EXPECT_FALSE(fs::exists(temp.path() / "tavrix_update.zip"));
  EXPECT_TRUE(fs::exists(temp.path() / "keep.txt"));
}

}  // namespace
}  // namespace tavrix
