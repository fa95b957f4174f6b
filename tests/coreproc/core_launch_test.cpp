// How the client starts its core: command line, folder, environment, output, PID file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "shell/new_manager.h"
#include "platform/sim/sim_host.h"
#include "process_watch.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct PlanCase {
  const char* label;
  fs::path xrayBinPath;
  fs::path appDir;
  CoreLaunchPlan expected;
};

TEST(CoreLaunchPlan, RunsTheAppFoldersConfigFromTheCoresFolderWithItsSettings) {
  const PlanCase cases[] = {
      {"core beside the program",
       "/opt/Tavrix VPN/xray.exe",
       "/home/u/AppData/Roaming/TavrixVPN",
       {"/opt/Tavrix VPN/xray.exe",
        {"run", "-c", "/home/u/AppData/Roaming/TavrixVPN/config.json"},
        "/opt/Tavrix VPN",
        {"GOGC=100", "GOMEMLIMIT=512MiB", "XRAY_LOCATION_ASSET=/home/u/AppData/Roaming/TavrixVPN"}}},
      {"core in the application folder",
       "/data/TavrixVPN/xray.exe",
       "/data/TavrixVPN",
       {"/data/TavrixVPN/xray.exe",
        {"run", "-c", "/data/TavrixVPN/config.json"},
        "/data/TavrixVPN",
        {"GOGC=100", "GOMEMLIMIT=512MiB", "XRAY_LOCATION_ASSET=/data/TavrixVPN"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CoreLaunchPlan plan = coreLaunchPlan(c.xrayBinPath, c.appDir);
    EXPECT_EQ(plan.program, c.expected.program);
    EXPECT_EQ(plan.args, c.expected.args);
    EXPECT_EQ(plan.workingDir, c.expected.workingDir);
    EXPECT_EQ(plan.extraEnv, c.expected.extraEnv);
  }
}

TEST(CorePidFile, HoldsTheDecimalIdUntilRemoved) {
  testing::TempDir dir;
  ASSERT_TRUE(writeCorePidFile(dir.path(), 48213).has_value());
  EXPECT_EQ(corePidFilePath(dir.path()), dir.path() / "tavrix_xray.pid");
  EXPECT_EQ(platform::readFile(corePidFilePath(dir.path())).value_or(""), "48213");
  removeCorePidFile(dir.path());
  EXPECT_FALSE(fs::exists(corePidFilePath(dir.path())));
  removeCorePidFile(dir.path());  // already gone: nothing to do
  EXPECT_FALSE(fs::exists(corePidFilePath(dir.path())));

  auto unwritable = writeCorePidFile(dir.path() / "missing folder", 1);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_THAT(unwritable.error().message, HasSubstr("PID file"));
}

// The manager's core, with a program in its place that describes how it was started.
TEST(CoreLaunch, TheManagersCoreGetsThePlanAndWritesIntoTheSessionLog) {
  testing::ScopedSimHost host;
  sim::setAdmin(false);
  auto manager = NewXrayManager();
  ASSERT_EQ(manager->xrayBinPath, manager->appDir / "xray.exe");
  fs::copy_file(TAVRIX_TEST_HELPER, manager->xrayBinPath);
  const fs::path config = manager->appDir / "config.json";
  ASSERT_TRUE(platform::writeFile(config, "{}").has_value());
  const fs::path logPath = manager->appDir / "session.log";
  {
    std::lock_guard lock(manager->logMu);
    manager->logFile.reset(std::fopen(logPath.c_str(), "a"));
    ASSERT_NE(manager->logFile, nullptr);
  }
  manager->logEvent("session begins");

  auto core = launchManagerCore(*manager);
  ASSERT_TRUE(core.has_value()) << core.error().message;
  ASSERT_TRUE((*core)->waitForExit(5s));
  EXPECT_EQ((*core)->exitCode(), 0);

  auto described = parseJson(platform::readFile(platform::withSuffix(config, ".launch.json")).value_or("{}"));
  ASSERT_TRUE(described.has_value());
  const Json& self = *described;
  EXPECT_EQ(self["args"], Json::array({"run", "-c", config.string()}));
  EXPECT_EQ(fs::path(self["cwd"].get<std::string>()), manager->appDir);
  EXPECT_EQ(self["pgid"], self["pid"]);
  const auto env = self["env"].get<std::vector<std::string>>();
  ASSERT_GE(env.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(env.end() - 3, env.end()),
              ElementsAre("GOGC=100", "GOMEMLIMIT=512MiB", "XRAY_LOCATION_ASSET=" + manager->appDir.string()));

  const std::string log = platform::readFile(logPath).value_or("");
  EXPECT_THAT(log, HasSubstr("session begins"));
  EXPECT_THAT(log, HasSubstr("describe-self on stdout\ndescribe-self on stderr\n"));
  manager->shutdownForTests();
}

TEST(CoreLaunch, AMissingCoreFailsWithItsPath) {
  testing::TempDir dir;
  auto core = CoreProcess::launch(coreLaunchPlan(dir.path() / "xray.exe", dir.path()), nullptr);
  ASSERT_FALSE(core.has_value());
  EXPECT_THAT(core.error().message, HasSubstr((dir.path() / "xray.exe").string()));
}

}  // namespace
}  // namespace tavrix
