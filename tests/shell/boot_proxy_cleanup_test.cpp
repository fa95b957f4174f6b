// The boot's proxy clean-up: a proxy a crashed client left behind is gone after the next start,
// another program's proxy is left as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "support/helper_process.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "winnet/system_proxy.h"

namespace tavrix {
namespace {

using platform::Hive;
namespace fs = std::filesystem;

class BootProxyCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVRIX_WEBVIEW_BROWSER", "none", 1);
    key = sim::userSid() + "\\" + kInternetSettingsPath;
  }

  void leaveProxy(const std::string& server) {
    ASSERT_TRUE(platform::regSetDword(Hive::Users, key, "ProxyEnable", 1));
    ASSERT_TRUE(platform::regSetString(Hive::Users, key, "ProxyServer", server));
  }
  std::uint32_t enabled() { return platform::regGetDword(Hive::Users, key, "ProxyEnable").value_or(99); }
  std::string server() { return platform::regGetString(Hive::Users, key, "ProxyServer").value_or("<missing>"); }

  testing::ScopedSimHost host;
  std::string key;
};

TEST_F(BootProxyCleanupTest, StaleProxyIsCleanedEvenBeforeElevation) {
  struct Case {
    std::string server;
    bool cleaned;
  };
  const std::vector<Case> cases = {{kLocalProxyServer, true}, {"proxy.corp:3128", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    leaveProxy(c.server);
    sim::setAdmin(false);
    sim::setUacAccepts(false);  // the boot ends at the elevation prompt
    const auto run = testing::runProcess({TAVRIX_BINARY});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(enabled(), c.cleaned ? 0u : 1u);
    EXPECT_EQ(server(), c.cleaned ? "" : c.server);
  }
}

TEST_F(BootProxyCleanupTest, StandardStartLeavesTheProxyOfTheRunningElevatedInstanceAlone) {
  leaveProxy(kLocalProxyServer);  // the running instance is connected
  sim::setAdmin(false);
  sim::setUacAccepts(false);
  std::optional<testing::HelperProcess> running;
  {
    // Its mutex was made elevated with default security: a standard process may not open it.
    testing::ScopedEnv elevated("TAVRIX_SIM_ELEVATED", "1");
    running.emplace(std::vector<std::string>{"hold-mutex", "Global\\TavrixVPN_SingleInstance_Mutex"});
  }
  ASSERT_EQ(running->readLine().value_or("<no answer>"), "held");
  const auto run = testing::runProcess({TAVRIX_BINARY});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(enabled(), 1u);
  EXPECT_EQ(server(), kLocalProxyServer);
  EXPECT_EQ(platform::readFile(GetSafeAppDir() / "boot_debug.log").value_or("").find("Acquired primary"),
            std::string::npos);
}

TEST_F(BootProxyCleanupTest, ElevatedBootCleansTheLegacyPortToo) {
  // Only the elevated clean-up knows the legacy port.
  leaveProxy("http=127.0.0.1:28809;https=127.0.0.1:28809");
  sim::setAdmin(true);
  const fs::path log = GetSafeAppDir() / "boot_debug.log";
  const pid_t pid = testing::startProcess({TAVRIX_BINARY, "--minimized"});
  bool reached = false;
  for (int i = 0; i < 500 && !reached; ++i) {
    reached = platform::readFile(log).value_or("").find("Boot: Running elevated as Administrator.") != std::string::npos &&
              enabled() == 0 && server().empty();  // the clean-up writes the values one by one
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGTERM);
  testing::reapChild(pid, std::chrono::seconds(10));
  EXPECT_TRUE(reached) << platform::readFile(log).value_or("");
  EXPECT_EQ(enabled(), 0u);
  EXPECT_EQ(server(), "");
}

}  // namespace
}  // namespace tavrix
