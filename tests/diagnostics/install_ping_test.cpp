// The anonymous install ping against the service emulator: the four-hour rule on an injected
// clock, what the request carries, the id from the simulated registry and its fallback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/url.h"
#include "diagnostics/install_ping.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "shell/new_manager.h"
#include "support/scoped_env.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr const char* kCryptographyKeyForTests = "SOFTWARE\\Microsoft\\Cryptography";
constexpr const char* kKnownGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// "pc_" + the first 16 hex digits of SHA-256 of kKnownGuid and of "DESKTOP-TEST_alice" (worked out
// apart from the client).
constexpr const char* kKnownGuidId = "pc_d1bfaf4aff653cb2";
constexpr const char* kFallbackId = "pc_93880e790a6bb110";

class InstallPingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::regSetString(platform::Hive::LocalMachine, kCryptographyKeyForTests, "MachineGuid", kKnownGuid));
    m->installPingClock = [this] { return kStart + std::chrono::seconds(offsetSeconds.load()); };
  }
  // The pings that reached the emulator after the manager's tasks have ended.
  std::vector<Json> pingsAfterTasks() {
    m->shutdownForTests();
    std::vector<Json> out;
    for (const Json& request : emulator.requests()) {
      if (request.value("path", "") == "/api/stats/ping") out.push_back(request);
    }
    return out;
  }

  const system_clock::time_point kStart = system_clock::time_point{} + 1'800'000'000s;
  std::atomic<long long> offsetSeconds{0};
  testing::ScopedSimHost host;
  testing::ServiceEmulator emulator;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(InstallPingTest, OnePingWithinFourHoursAndItsFields) {
  m->sendAnonymousPing();
  offsetSeconds = 14399;
  m->sendAnonymousPing();  // a second connect within four hours
  std::int64_t lastPing = 0;
  {
    std::lock_guard lock(m->mu);
    lastPing = m->settings.LastPingTS;
    EXPECT_EQ(m->settings.AnonInstallID, kKnownGuidId);
  }
  EXPECT_EQ(lastPing, 1'800'000'000);
  std::vector<Json> pings = pingsAfterTasks();
  ASSERT_EQ(pings.size(), 1u);
  const std::string query = pings[0].value("query", "");
  EXPECT_EQ(query, std::string("id=") + kKnownGuidId + "&v=1.0.185&vc=185&os=Windows+%28AMD64%29&m=Windows+x64+Desktop");
  EXPECT_EQ(pings[0].value("sni", ""), "app.tavrix.test");
}

TEST_F(InstallPingTest, FourHoursLaterTheNextConnectPingsAgainAndTheTimeIsSaved) {
  m->sendAnonymousPing();
  offsetSeconds = 14400;
  m->sendAnonymousPing();
  EXPECT_EQ(pingsAfterTasks().size(), 2u);
  const Result<std::string> saved = platform::readFile(m->appDir / "settings.json");
  ASSERT_TRUE(saved);
  const Json file = Json::parse(*saved);
  EXPECT_EQ(file.at("lastPingTs"), 1'800'014'400);
  EXPECT_EQ(file.at("anonInstallId"), kKnownGuidId);
}

TEST_F(InstallPingTest, OldSchemeIdsAreReplacedOthersKept) {
  struct Case {
    std::string stored;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"", kKnownGuidId},
      {"pc_18abcdef01234567", kKnownGuidId},
      {"pc_0123456789abcdef", "pc_0123456789abcdef"},
  };
  long long offset = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard lock(m->mu);
      m->settings.AnonInstallID = c.stored;
    }
    offsetSeconds = offset;
    offset += 14400;
    m->sendAnonymousPing();
    std::lock_guard lock(m->mu);
    EXPECT_EQ(m->settings.AnonInstallID, c.sent) << "stored [" << c.stored << "]";
  }
  // Each ping is a task of its own: they may arrive in any order.
  std::vector<std::string> arrived, expected;
  for (const Json& ping : pingsAfterTasks()) arrived.push_back(queryValue(ping.value("query", ""), "id"));
  for (const Case& c : cases) expected.push_back(c.sent);
  EXPECT_THAT(arrived, ::testing::UnorderedElementsAreArray(expected));
}

TEST(InstallId, MachineGuidElseHostAndUserStableAcrossRuns) {
  testing::ScopedSimHost host;
  testing::ScopedEnv user("USERNAME", "alice");
  sim::setComputerName("DESKTOP-TEST");
  ASSERT_TRUE(platform::regSetString(platform::Hive::LocalMachine, kCryptographyKeyForTests, "MachineGuid", kKnownGuid));
  EXPECT_EQ(getStablePCInstallID(), kKnownGuidId);

  ASSERT_TRUE(platform::regSetString(platform::Hive::LocalMachine, kCryptographyKeyForTests, "MachineGuid",
                                     "0123456789abcde"));
  EXPECT_EQ(getStablePCInstallID(), kFallbackId) << "a value of 15 characters is not used";

  ASSERT_TRUE(platform::regDeleteValue(platform::Hive::LocalMachine, kCryptographyKeyForTests, "MachineGuid"));
  EXPECT_EQ(getStablePCInstallID(), kFallbackId);
  EXPECT_EQ(getStablePCInstallID(), kFallbackId) << "the same id again";
  testing::ScopedEnv otherUser("USERNAME", "bob");
  EXPECT_NE(getStablePCInstallID(), kFallbackId) << "another user of the machine";
}

}  // namespace
}  // namespace tavrix
