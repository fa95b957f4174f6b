#include "platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "common/json.h"
#include "support/helper_process.h"
#include "platform/sim/sim_host.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::Not;

constexpr const char* kNotFound = "The system cannot find the file specified.";

class RegistryTest : public ::testing::Test {
 protected:
  tavrix::testing::ScopedSimHost host_;
};

struct HiveCase {
  const char* label;
  Hive hive;
  std::string key;
};

TEST_F(RegistryTest, ValuesRoundTripInEveryHive) {
  const std::vector<HiveCase> cases = {
      {"HKCU", Hive::CurrentUser, "Software\\Tavrix\\Test"},
      {"HKLM", Hive::LocalMachine, "SOFTWARE\\Tavrix\\Test"},
      {"HKU", Hive::Users, ".DEFAULT\\Software\\Tavrix\\Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(regSetString(c.hive, c.key, "Path", "C:\\Program Files\\Tavrix"));
    ASSERT_TRUE(regSetDword(c.hive, c.key, "Count", 0xFFFFFFFFu));
    ASSERT_TRUE(regSetString(c.hive, c.key, "", "default value"));
    EXPECT_EQ(regGetString(c.hive, c.key, "Path").value_or("<error>"), "C:\\Program Files\\Tavrix");
    EXPECT_EQ(regGetDword(c.hive, c.key, "Count").value_or(0), 0xFFFFFFFFu);
    EXPECT_EQ(regGetString(c.hive, c.key, "").value_or("<error>"), "default value");
    EXPECT_TRUE(regKeyExists(c.hive, c.key));
    EXPECT_THAT(regValueNames(c.hive, c.key), ElementsAre("", "Count", "Path"));
    // Writing again replaces the value, including its type.
    ASSERT_TRUE(regSetDword(c.hive, c.key, "Path", 7));
    EXPECT_EQ(regGetDword(c.hive, c.key, "Path").value_or(0), 7u);
  }
  // The hives are separate stores.
  EXPECT_FALSE(regKeyExists(Hive::LocalMachine, "Software\\Tavrix\\Other"));
  EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "Software\\Tavrix\\Other"));
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
  ASSERT_TRUE(regCreateKey(Hive::CurrentUser, "Software\\TavrixVPN\\Settings"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "SOFTWARE\\tavrixvpn\\SETTINGS", "Mode", "rule"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "software\\TAVRIXVPN\\settings", "MODE", "global"));

  EXPECT_THAT(regSubKeyNames(Hive::CurrentUser, "software"), ElementsAre("TavrixVPN"));
  EXPECT_THAT(regSubKeyNames(Hive::CurrentUser, "Software\\tavrixvpn"), ElementsAre("Settings"));
  EXPECT_THAT(regValueNames(Hive::CurrentUser, "Software\\TavrixVPN\\Settings"), ElementsAre("Mode"));
  EXPECT_EQ(regGetString(Hive::CurrentUser, "Software\\TavrixVPN\\Settings", "mode").value_or("<error>"), "global");
  EXPECT_TRUE(regKeyExists(Hive::CurrentUser, "SOFTWARE\\TAVRIXVPN\\SETTINGS\\"));
}

TEST_F(RegistryTest, SubKeysAreListedInCaseInsensitiveOrder) {
  for (const char* name : {"beta", "Alpha", "gamma", "Delta"}) {
    ASSERT_TRUE(regCreateKey(Hive::CurrentUser, std::string("Software\\List\\") + name));
  }
  EXPECT_THAT(regSubKeyNames(Hive::CurrentUser, "Software\\List"), ElementsAre("Alpha", "beta", "Delta", "gamma"));
}

TEST_F(RegistryTest, FailuresUseTheWindowsWording) {
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "Software\\T", "Text", "x"));
  ASSERT_TRUE(regSetDword(Hive::CurrentUser, "Software\\T", "Number", 1));
  struct Case {
    const char* label;
    Result<void> outcome;
    const char* message;
  };
  auto asVoid = [](const auto& r) -> Result<void> {
    if (r) return ok();
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {"missing key", asVoid(regGetString(Hive::CurrentUser, "Software\\Missing", "Text")), kNotFound},
      {"missing value", asVoid(regGetString(Hive::CurrentUser, "Software\\T", "Missing")), kNotFound},
      {"dword read as text", asVoid(regGetString(Hive::CurrentUser, "Software\\T", "Number")),
       "Data of this type is not supported."},
      {"text read as dword", asVoid(regGetDword(Hive::CurrentUser, "Software\\T", "Text")),
       "Data of this type is not supported."},
      {"delete missing value", regDeleteValue(Hive::CurrentUser, "Software\\T", "Missing"), kNotFound},
      {"delete value of missing key", regDeleteValue(Hive::CurrentUser, "Software\\Missing", "Text"), kNotFound},
      {"delete missing tree", regDeleteTree(Hive::CurrentUser, "Software\\Missing"), kNotFound},
      {"leading backslash", regCreateKey(Hive::CurrentUser, "\\Software\\X"), "The specified path is invalid."},
      {"empty component", regSetDword(Hive::CurrentUser, "Software\\\\X", "v", 1), "The specified path is invalid."},
      {"delete the user's hive", regDeleteTree(Hive::CurrentUser, ""), "Access is denied."},
      {"key directly under HKEY_USERS", regCreateKey(Hive::Users, "NotASid\\Software"), "Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.outcome.has_value());
    EXPECT_EQ(c.outcome.error().message, c.message);
  }
  EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "Software\\X"));
  EXPECT_FALSE(regKeyExists(Hive::Users, "NotASid"));
}

TEST_F(RegistryTest, DeletingRemovesExactlyTheNamedValueOrTree) {
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "Software\\App\\Keep", "A", "1"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "Software\\App\\Drop\\Deep\\Deeper", "B", "2"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "Software\\App", "Gone", "3"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "Software\\App", "Stays", "4"));

  ASSERT_TRUE(regDeleteValue(Hive::CurrentUser, "software\\app", "GONE"));
  EXPECT_THAT(regValueNames(Hive::CurrentUser, "Software\\App"), ElementsAre("Stays"));

  ASSERT_TRUE(regDeleteTree(Hive::CurrentUser, "Software\\App\\DROP"));
  EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "Software\\App\\Drop\\Deep"));
  EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "Software\\App\\Drop"));
  EXPECT_THAT(regSubKeyNames(Hive::CurrentUser, "Software\\App"), ElementsAre("Keep"));
  EXPECT_EQ(regGetString(Hive::CurrentUser, "Software\\App\\Keep", "A").value_or("<error>"), "1");
}

TEST_F(RegistryTest, CurrentUserIsTheUsersHiveUnderTheUserSid) {
  const std::string sid = sim::userSid();
  EXPECT_THAT(sid, ::testing::StartsWith("S-1-5-21-"));
  EXPECT_EQ(sim::userSid(), sid);  // stable

  ASSERT_TRUE(regSetString(Hive::CurrentUser, "Software\\Shared", "Via", "HKCU"));
  EXPECT_EQ(regGetString(Hive::Users, sid + "\\Software\\Shared", "Via").value_or("<error>"), "HKCU");
  ASSERT_TRUE(regSetDword(Hive::Users, sid + "\\Software\\Shared", "Back", 2));
  EXPECT_EQ(regGetDword(Hive::CurrentUser, "Software\\Shared", "Back").value_or(0), 2u);

  const auto loaded = regSubKeyNames(Hive::Users, "");
  EXPECT_THAT(loaded, Contains(sid));
  EXPECT_THAT(loaded, Contains(".DEFAULT"));
  EXPECT_THAT(loaded, Contains("S-1-5-18"));
  EXPECT_FALSE(regDeleteTree(Hive::Users, sid).has_value());

  // Another user has another SID and another HKCU.
  ::setenv("TAVRIX_SIM_USER", "other", 1);
  EXPECT_NE(sim::userSid(), sid);
  EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "Software\\Shared"));
  EXPECT_EQ(regGetString(Hive::Users, sid + "\\Software\\Shared", "Via").value_or("<error>"), "HKCU");
}

TEST_F(RegistryTest, MachineGuidIsWhereWindowsKeepsIt) {
  auto guid = regGetString(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  ASSERT_TRUE(guid) << guid.error().message;
  EXPECT_THAT(*guid, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(*guid, sim::readState().value("machineGuid", std::string()));
}

TEST_F(RegistryTest, ValuesPersistInTheStateFileForOtherProcesses) {
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "Software\\Persist", "Name", "kept"));
  ASSERT_TRUE(regSetDword(Hive::LocalMachine, "SOFTWARE\\Persist", "Number", 42));

  // A fresh read of the file itself, not of anything cached in this process.
  auto text = platform::readFile(host_.root() / "state.json");
  ASSERT_TRUE(text) << text.error().message;
  auto state = parseJson(*text);
  ASSERT_TRUE(state) << state.error().message;
  const Json& registry = (*state)["registry"];
  EXPECT_EQ(registry["HKLM"]["keys"]["SOFTWARE"]["keys"]["Persist"]["values"]["Number"]["data"], 42);
  EXPECT_EQ(registry["HKU"]["keys"][sim::userSid()]["keys"]["Software"]["keys"]["Persist"]["values"]["Name"]["data"],
            "kept");

  tavrix::testing::HelperProcess reader({"reg-get-string", "HKCU", "SOFTWARE\\PERSIST", "name"});
  EXPECT_EQ(reader.readLine().value_or("<no output>"), "kept");
  EXPECT_EQ(reader.waitExitCode().value_or(-1), 0);

  tavrix::testing::HelperProcess missing({"reg-get-string", "HKLM", "SOFTWARE\\Persist", "Absent"});
  EXPECT_EQ(missing.readLine().value_or("<no output>"), std::string("error: ") + kNotFound);
  EXPECT_EQ(missing.waitExitCode().value_or(-1), 1);
}

TEST_F(RegistryTest, AnotherSimRootIsAnotherMachine) {
  ASSERT_TRUE(regSetString(Hive::CurrentUser, "Software\\Here", "V", "1"));
  const std::string guid = sim::readState().value("machineGuid", std::string());
  {
    tavrix::testing::ScopedSimHost elsewhere;
    EXPECT_FALSE(regKeyExists(Hive::CurrentUser, "Software\\Here"));
    EXPECT_NE(sim::readState().value("machineGuid", std::string()), std::string());
    EXPECT_NE(regGetString(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid").value_or(guid),
              guid);
  }
  EXPECT_TRUE(regKeyExists(Hive::CurrentUser, "Software\\Here"));
}

}  // namespace
}  // namespace tavrix::platform
