// The client killed in the middle of a connection: at each step of a start and while connected.
// Whatever the killed run left (a core, the system proxy pointing at it, a document with the
// user's id), the next start of the client clears it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/cancel.h"
#include "common/text.h"
#include "coreproc/process_watch.h"
#include "coreproc/tunnel_fixture.h"
#include "lifecycle_fixture.h"
#include "manager/core_process.h"
#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "platform/window.h"
#include "shell/tray_broker.h"
#include "support/demo_service.h"
#include "support/scoped_env.h"
#include "support/helper_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "winnet/system_proxy.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kClientPatience = 30s;
constexpr const char* kMainLoopLine = "Boot: Step 8 - RunSafeWebViewLoop(w) entering message loop...";

struct CrashStep {
  const char* label;
  const char* pauseAt;      // the client stops there and is killed; nullptr: killed while connected
  const char* waitForLine;  // the boot-log line that says it got there
  bool documentOnDisk;      // the document with the user's id is on disk when it is killed
  bool proxySet;            // the system proxy points at the core when it is killed
};
void PrintTo(const CrashStep& step, std::ostream* out) { *out << step.label; }

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(noCorePortAnswers()) << "another program holds the core's ports 18808-18810";
    sim::setAdmin(true);
    appDir_ = GetSafeAppDir();
    fs::create_directories(appDir_);
    createDesktopInternetSettingsKey();
    // The client runs from its own installation folder, where it keeps the core it downloads.
    fs::copy_file(TAVRIX_BINARY, program_, fs::copy_options::overwrite_existing);
  }

  std::string bootLog() const { return platform::readFile(appDir_ / "boot_debug.log").value_or(""); }

  // Waits for `line` to appear in the boot log after its first `from` bytes.
  bool waitForBootLog(const std::string& line, std::size_t from) {
    return CancelToken::background().waitUntil(
        [&] {
          const std::string log = bootLog();
          return log.size() > from && log.find(line, from) != std::string::npos;
        },
        kClientPatience, 20ms);
  }

  std::optional<pid_t> recordedCorePid() const {
    auto text = platform::readFile(corePidFilePath(appDir_));
    if (!text) return std::nullopt;
    return static_cast<pid_t>(std::stol(trim(*text)));
  }

  ScopedSimHost host_;
  DemoService demo_;
  TempDir install_;
  fs::path program_ = install_.path() / "tavrix";
  fs::path appDir_;
};

// Each step is a test of its own: two client starts (and, on a loaded machine, two slow ones) per
// step stay well inside one test's time limit, and the steps run side by side.
class CrashStepTest : public CrashSafetyTest, public ::testing::WithParamInterface<CrashStep> {};

TEST_P(CrashStepTest, TheNextStartClearsWhatAKilledRunLeftAtThisStepOfAConnection) {
  const CrashStep& step = GetParam();
  // The key arrives as a deep link on the command line, as from a link on the service's page.
  const std::string deepLink = "tavrix://import?key=" + demo_.key();
  std::optional<ScopedEnv> pause;
  if (step.pauseAt) pause.emplace("TAVRIX_PAUSE_AT", step.pauseAt);
  ScopedEnv headless("TAVRIX_WEBVIEW_BROWSER", "none");

  std::size_t logSize = bootLog().size();
  const pid_t client = startProcess({program_.string(), "--connect", deepLink});
  ASSERT_TRUE(waitForBootLog(step.waitForLine, logSize)) << bootLog();
  const std::optional<pid_t> core = recordedCorePid();
  // What the killed run leaves behind, as the step promises.
  const std::string document = platform::readFile(appDir_ / kCoreConfigFileName).value_or("");
  if (step.documentOnDisk) {
    EXPECT_THAT(document, HasSubstr(demo_.userId()));
  }
  if (step.proxySet) {
    EXPECT_EQ(enabledDesktopProxyServer(), std::optional<std::string>(kLocalProxyServer));
  }
  ::kill(client, SIGKILL);
  ASSERT_TRUE(waitChildStatus(client, 10s).has_value());
  // The core is in the client's job: it dies with the client.
  if (core) {
    EXPECT_TRUE(waitUntilGone(*core, 10s)) << "the core outlived the client";
  }
  EXPECT_TRUE(CancelToken::background().waitUntil([] { return noCorePortAnswers(); }, 10s, 20ms));

  pause.reset();
  logSize = bootLog().size();
  const pid_t next = startProcess({program_.string()});
  ASSERT_TRUE(waitForBootLog(kMainLoopLine, logSize)) << bootLog();
  EXPECT_NE(enabledDesktopProxyServer(), std::optional<std::string>(kLocalProxyServer));
  EXPECT_FALSE(fs::exists(corePidFilePath(appDir_)));
  EXPECT_FALSE(fs::exists(appDir_ / kCoreConfigFileName));
  EXPECT_TRUE(noCorePortAnswers());
  ::kill(next, SIGTERM);
  EXPECT_TRUE(reapChild(next, 10s).has_value());
  EXPECT_THAT(bootLog(), Not(HasSubstr(demo_.userId())));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CrashStepTest,
    ::testing::Values(
        CrashStep{"AfterTheDocumentIsWritten", "start:config-written", "PAUSED AT start:config-written", true, false},
        CrashStep{"AfterTheCoreIsLaunched", "start:core-launched", "PAUSED AT start:core-launched", true, false},
        // The document's wipe runs on its own 600 ms after the core is up, so by the time the proxy
        // is set it may be gone already (a slow machine); the next start must clear it either way.
        CrashStep{"AfterTheProxyIsSet", "start:proxy-set", "PAUSED AT start:proxy-set", false, true},
        CrashStep{"WhileConnected", nullptr, "Boot: connected at start (--connect).", false, true}),
    [](const ::testing::TestParamInfo<CrashStep>& info) { return std::string(info.param.label); });

// The user ends a connected client from the tray (or Windows asks it to close) twice in quick
// succession: it ends once, with 0, and takes its core and the system proxy with it.
TEST_F(CrashSafetyTest, TwoExitRequestsWhileConnectedLeaveNoCoreAndNoProxy) {
  ScopedEnv headless("TAVRIX_WEBVIEW_BROWSER", "none");
  const pid_t client = startProcess({program_.string(), "--connect", "tavrix://import?key=" + demo_.key()});
  ASSERT_TRUE(waitForBootLog("Boot: connected at start (--connect).", 0)) << bootLog();
  const std::optional<pid_t> core = recordedCorePid();
  ASSERT_TRUE(core.has_value());
  ASSERT_EQ(enabledDesktopProxyServer(), std::optional<std::string>(kLocalProxyServer));

  const platform::Hwnd broker = platform::findWindow(kBrokerClassName, kBrokerWindowTitle);
  ASSERT_NE(broker, 0u);
  EXPECT_TRUE(platform::postMessage(broker, platform::kWmClose, 0, 0));
  platform::postMessage(broker, platform::kWmClose, 0, 0);  // may find the broker already gone
  EXPECT_EQ(reapChild(client, 10s).value_or(-1), 0) << bootLog();
  EXPECT_TRUE(waitUntilGone(*core, 10s)) << "the core outlived the client";
  EXPECT_NE(enabledDesktopProxyServer(), std::optional<std::string>(kLocalProxyServer));
  EXPECT_FALSE(fs::exists(corePidFilePath(appDir_)));
  EXPECT_TRUE(noCorePortAnswers());
}

// The same client on a host whose tunnel adapter sits in front of Wi-Fi: the client's own requests
// (the subscription behind the key, the core files) are tied to the physical interface.
class ClientOwnRequestsTest : public CrashSafetyTest {};

TEST_F(ClientOwnRequestsTest, LeaveThroughThePhysicalInterface) {
  sim::shapeWifiWithVirtualAdapters();
  ScopedEnv headless("TAVRIX_WEBVIEW_BROWSER", "none");
  const pid_t client = startProcess({program_.string(), "--connect", "tavrix://import?key=" + demo_.key()});
  ASSERT_TRUE(waitForBootLog("Boot: connected at start (--connect).", 0)) << bootLog();
  const std::vector<sim::SocketBinding> bindings = sim::socketBindings();
  EXPECT_THAT(bindings, Not(IsEmpty()));
  EXPECT_THAT(bindings, Each(AllOf(Field(&sim::SocketBinding::interfaceIndex, 12),
                                   Field(&sim::SocketBinding::localAddress, "192.168.0.20"))));
  ::kill(client, SIGTERM);
  EXPECT_TRUE(reapChild(client, 10s).has_value());
}

}  // namespace
}  // namespace tavrix::testing
