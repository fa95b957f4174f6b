// The program's manager starts its own tasks: the subscription behind a stored key is downloaded
// at start and again on schedule; a manager built without tasks downloads nothing by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "manager/xray_manager.h"
#include "model/app_dirs.h"
#include "model/settings.h"
#include "platform/files.h"
#include "manager/main_page.h"
#include "shell/new_manager.h"
#include "shell/startup_tasks.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

const std::string kTaskUser = "3f0c9a61-2b7d-4e58-9c1a-7d2e4b6f8a01";

class ManagerTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator.putFile("sub/" + kTaskUser,
                     "vless://" + kTaskUser + "@h.example:443?security=tls&sni=h.example#Task server\n");
    const std::string key = "https://app.tavrix.test/sub/" + kTaskUser;
    ASSERT_TRUE(platform::writeFile(settingsFilePath(GetSafeAppDir()), Json{{"subUrl", key}}.dump()));
  }
  std::size_t subscriptionRequests() const {
    std::size_t count = 0;
    for (const auto& r : emulator.requests()) count += r["path"] == "/sub/" + kTaskUser ? 1 : 0;
    return count;
  }

  testing::ScopedSimHost host;
  testing::ServiceEmulator emulator;
};

TEST_F(ManagerTasksTest, TheSubscriptionIsDownloadedAtStartAndAgainOnSchedule) {
  auto m = NewXrayManager(ManagerTasks::Start, {.subscriptionRefresh = 200ms});
  EXPECT_TRUE(CancelToken::background().waitUntil([&] { return subscriptionRequests() >= 2; }, 20s));
  {
    std::lock_guard lock(m->mu);
    ASSERT_EQ(m->servers.size(), 1u);
    EXPECT_EQ(m->servers[0].Name, "Task server");
  }
  m->shutdownForTests();
}

TEST_F(ManagerTasksTest, AManagerWithoutTasksDownloadsNothingByItself) {
  auto m = NewXrayManager();
  EXPECT_FALSE(CancelToken::background().waitUntil([&] { return subscriptionRequests() > 0; }, 300ms));
  m->shutdownForTests();
}

// The start-up task's refresh (every 15 minutes in the program): the smart rules are synchronised
// each time; the subscription is downloaded when a key is stored, and the page hears of the list.
TEST_F(ManagerTasksTest, ThePeriodicRefreshSyncsTheRulesAndDownloadsTheStoredKeysList) {
  std::mutex scriptsMu;
  std::vector<std::string> scripts;
  setMainPageScriptRunner([&](std::string_view script) {
    std::lock_guard lock(scriptsMu);
    scripts.emplace_back(script);
  });
  const auto rulesRequests = [&] {
    std::size_t count = 0;
    for (const auto& r : emulator.requests()) count += r["path"].get<std::string>().ends_with("smart_rules.json") ? 1 : 0;
    return count;
  };
  const auto listUpdates = [&] {
    std::lock_guard lock(scriptsMu);
    return std::ranges::count(scripts, std::string("window.onSubscriptionUpdated && window.onSubscriptionUpdated()"));
  };
  struct Case {
    const char* name;
    bool keyStored;
  } cases[] = {{"with a stored key", true}, {"without a key", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.keyStored) {
      ASSERT_TRUE(platform::writeFile(settingsFilePath(GetSafeAppDir()), Json::object().dump()));
    }
    auto m = NewXrayManager();
    const std::size_t rulesBefore = rulesRequests();
    const std::size_t listsBefore = subscriptionRequests();
    const CancelToken lifetime = CancelToken::background().child();
    refreshSubscriptionPeriodically(m, {.subscriptionRefresh = 100ms}, lifetime);
    EXPECT_TRUE(CancelToken::background().waitUntil([&] { return rulesRequests() >= rulesBefore + 2; }, 20s));
    if (c.keyStored) {
      EXPECT_TRUE(CancelToken::background().waitUntil([&] { return listUpdates() >= 2; }, 20s));
      EXPECT_TRUE(CancelToken::background().waitUntil([&] { return subscriptionRequests() >= listsBefore + 2; }, 20s));
    } else {
      EXPECT_EQ(subscriptionRequests(), listsBefore);
    }
    lifetime.cancel();
    // The refresh task holds the manager until it has ended, a refresh under way included: only
    // then do the next case's counts start.
    EXPECT_TRUE(CancelToken::background().waitUntil([&] { return m.use_count() == 1; }, 20s));
    m->shutdownForTests();
  }
  setMainPageScriptRunner({});
}

}  // namespace
}  // namespace tavrix
