#include "platform/sim/sim_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/ui.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace tavrix::sim {
namespace {

namespace fs = std::filesystem;

int counter() {
  const Json state = readState();
  return state.contains("test") ? state["test"].value("counter", 0) : 0;
}

void increment(int times) {
  for (int i = 0; i < times; ++i) {
    withState([](Json& state) {
      Json& value = state["test"]["counter"];
      value = value.is_number_integer() ? value.get<int>() + 1 : 1;
    });
  }
}

TEST(SimState, RootFollowsTheEnvironmentOnEveryCall) {
  tavrix::testing::ScopedSimHost first;
  EXPECT_EQ(root(), first.root());
  withState([](Json& state) { state["marker"] = "first"; });
  {
    tavrix::testing::ScopedSimHost second;
    EXPECT_EQ(root(), second.root());
    EXPECT_FALSE(readState().contains("marker"));
  }
  EXPECT_EQ(readState().value("marker", std::string()), "first");
  EXPECT_TRUE(fs::exists(first.root() / "state.json"));
}

TEST(SimState, UserAndProfileComeFromTheEnvironment) {
  tavrix::testing::ScopedSimHost host;
  EXPECT_FALSE(userName().empty());
  ::setenv("TAVRIX_SIM_USER", "alice", 1);
  EXPECT_EQ(userName(), "alice");
  EXPECT_EQ(userProfile(), host.root() / "Users" / "alice");
  EXPECT_TRUE(fs::is_directory(userProfile()));
  ::setenv("TAVRIX_SIM_USER", "../escape", 1);
  EXPECT_EQ(userProfile().parent_path(), host.root() / "Users");
}

TEST(SimState, ConcurrentUpdatesFromThreadsAndProcessesAreNeverLost) {
  tavrix::testing::ScopedSimHost host;
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<tavrix::testing::HelperProcess>> helpers;
  for (int i = 0; i < 2; ++i) {
    helpers.push_back(std::make_unique<tavrix::testing::HelperProcess>(
        std::vector<std::string>{"state-increment", std::to_string(kEach)}));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(increment, kEach);
  for (auto& t : threads) t.join();
  for (auto& helper : helpers) EXPECT_EQ(helper->waitExitCode(std::chrono::seconds(30)).value_or(-1), 0);
  EXPECT_EQ(counter(), 4 * kEach);
}

TEST(SimState, HostSettingsAndRecordsAreStructuredSections) {
  tavrix::testing::ScopedSimHost host;
  setAdmin(false);
  setUacAccepts(false);
  setGlobalNamespaceAllowed(false);
  setDataProtectionAvailable(false);
  setShellFolderAvailable(false);
  pushDialogAnswer("x");

  auto text = platform::readFile(host.root() / "state.json");
  ASSERT_TRUE(text);
  auto state = parseJson(*text);
  ASSERT_TRUE(state);
  const Json expectedHost = {{"admin", false},
                             {"uacAccepts", false},
                             {"globalNamespaceAllowed", false},
                             {"dataProtectionAvailable", false},
                             {"shellFolderAvailable", false}};
  EXPECT_EQ((*state)["host"], expectedHost);
  EXPECT_EQ((*state)["dialogAnswers"], Json::array({"x"}));

  setAdmin(std::nullopt);
  EXPECT_TRUE(readState()["host"]["admin"].is_null());
}

TEST(SimState, DamagedStateFileStartsAFreshHost) {
  tavrix::testing::ScopedSimHost host;
  ASSERT_TRUE(platform::writeFileAtomic(host.root() / "state.json", "{ not json"));
  EXPECT_EQ(readState(), Json::object());
  increment(1);
  EXPECT_EQ(counter(), 1);
  auto reparsed = parseJson(platform::readFile(host.root() / "state.json").value_or(""));
  EXPECT_TRUE(reparsed) << "the state file was not rewritten as JSON";
}

TEST(SimState, AChangeByAnotherProcessIsSeenAfterThisOneReadTheState) {
  tavrix::testing::ScopedSimHost host;
  increment(1);
  EXPECT_EQ(counter(), 1);  // this process now holds the document
  tavrix::testing::HelperProcess helper({"state-increment", "3"});
  ASSERT_EQ(helper.waitExitCode(std::chrono::seconds(30)).value_or(-1), 0);
  EXPECT_EQ(counter(), 4);
  increment(1);  // and its own change builds on theirs
  EXPECT_EQ(counter(), 5);
}

TEST(SimState, AnUnchangedStateIsNotWrittenAgain) {
  tavrix::testing::ScopedSimHost host;
  increment(1);
  const auto before = fs::last_write_time(host.root() / "state.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  withState([](Json& state) { state["test"]["counter"] = 1; });  // the value it already has
  EXPECT_EQ(fs::last_write_time(host.root() / "state.json"), before);
  EXPECT_EQ(counter(), 1);
}

TEST(SimState, RecordsKeepTheNewestOnceTheLogPassesItsCap) {
  tavrix::testing::ScopedSimHost host;
  const std::string padding(8 * 1024, 'x');
  constexpr int kDialogs = 600;  // about 4.8 MiB of records, past the log's cap
  for (int i = 0; i < kDialogs; ++i) {
    platform::FileDialogSpec spec;
    spec.title = std::to_string(i) + ":" + padding;
    (void)platform::fileDialog(0, spec);
  }
  const std::vector<FileDialogRecord> kept = fileDialogs();
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), static_cast<std::size_t>(kDialogs)) << "the oldest records were not dropped";
  // What is kept is the newest run of records, in order, ending with the last one.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const int expected = kDialogs - static_cast<int>(kept.size()) + static_cast<int>(i);
    EXPECT_EQ(kept[i].title, std::to_string(expected) + ":" + padding) << "record " << i;
  }
  EXPECT_LE(fs::file_size(host.root() / "records.jsonl"), std::uintmax_t{2} << 20);
  // readState shows the same records under "records".
  EXPECT_EQ(readState()["records"]["fileDialogs"].size(), kept.size());
}

}  // namespace
}  // namespace tavrix::sim
