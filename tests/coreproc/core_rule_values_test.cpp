// The client's checks of routing values held against a Go program's own reading: the stand-in
// core's test mode has v2ray (which, like the real core, compiles "regexp:" entries with Go's
// regexp and reads "ip" entries as addresses and ranges) load documents holding each value of the
// shared tables. v2ray refuses exactly the values the client's checks refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "coreconfig/regex_syntax.h"
#include "coreconfig/rule_entries.h"
#include "platform/files.h"
#include "support/core_rule_cases.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tavrix {
namespace {

struct StandinVerdict {
  bool accepted = false;
  std::string output;
};

// The smallest document with one routing rule: `member` holding `entries`.
StandinVerdict standinVerdictOnRule(const char* member, const Json& entries) {
  const Json document{
      {"outbounds", Json::array({{{"tag", "direct"}, {"protocol", "freedom"}}})},
      {"routing", {{"rules", Json::array({{{"type", "field"}, {member, entries}, {"outboundTag", "direct"}}})}}}};
  testing::TempDir dir;
  const std::filesystem::path config = dir.path() / "config.json";
  EXPECT_TRUE(platform::writeFile(config, document.dump(2)).has_value());
  const testing::ProcessResult check =
      testing::runProcess({TAVRIX_STANDIN_CORE, "run", "-test", "-c", config.string()});
  return {check.exitCode == 0, check.out + check.err};
}

// Every value the check accepts, in one rule, loads; every value it refuses, each in a rule of
// its own, makes v2ray refuse the document.
template <class Check>
void expectV2rayAgrees(const char* member, const char* prefix,
                       const std::vector<testing::CoreRuleValueCase>& cases, Check clientAccepts) {
  Json accepted = Json::array();
  for (const testing::CoreRuleValueCase& c : cases) {
    ASSERT_EQ(clientAccepts(c.value), c.valid) << '"' << c.value << "\": the client's check disagrees with the table";
    const std::string entry = std::string(prefix) + std::string(c.value);
    if (c.valid) {
      accepted.push_back(entry);
      continue;
    }
    const StandinVerdict verdict = standinVerdictOnRule(member, Json::array({entry}));
    EXPECT_FALSE(verdict.accepted) << '"' << entry << "\" refused by the client, yet v2ray loads it";
  }
  const StandinVerdict verdict = standinVerdictOnRule(member, accepted);
  EXPECT_TRUE(verdict.accepted) << "v2ray refuses a value the client accepts:\n" << verdict.output;
  EXPECT_NE(verdict.output.find("Configuration OK"), std::string::npos) << verdict.output;
}

TEST(CoreRuleValuesAgainstV2ray, RegularExpressions) {
  const std::vector<testing::CoreRuleValueCase> cases(std::begin(testing::kGoRegexpCases),
                                                      std::end(testing::kGoRegexpCases));
  expectV2rayAgrees("domain", "regexp:", cases,
                    [](std::string_view pattern) { return !goRegexpSyntaxError(pattern).has_value(); });
}

TEST(CoreRuleValuesAgainstV2ray, IpEntries) {
  const std::vector<testing::CoreRuleValueCase> cases(std::begin(testing::kRoutingIpCases),
                                                      std::end(testing::kRoutingIpCases));
  expectV2rayAgrees("ip", "", cases, [](std::string_view entry) { return !routingIpEntryError(entry).has_value(); });
}

}  // namespace
}  // namespace tavrix
