// Start at logon on the simulated host: the task document (parsed by an XML parser, with awkward
// program paths), the task made through schtasks, the Run value when no task can be made, a
// disabled task that is made again, turning it off, and the "tavrix://" scheme keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/utf16.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "support/temp_dir.h"
#include "winnet/autostart.h"

namespace tavrix::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::Hive;

// What an XML parser makes of a task document: each element's text by its path
// ("Task/Actions/Exec/Command"), or the parser's error.
struct ParsedTaskXml {
  bool wellFormed = false;
  std::string error;
  std::map<std::string, std::string> text;
};

struct TaskXmlParseState {
  std::vector<std::string> path;
  ParsedTaskXml* out = nullptr;
};

std::string localName(const XML_Char* name) {
  std::string n(name);
  const auto sep = n.rfind('|');  // namespace-aware parsing joins "uri|local"
  return sep == std::string::npos ? n : n.substr(sep + 1);
}

// Parses the document as it is on disk (UTF-16 with its mark): the parser reads the encoding itself.
ParsedTaskXml parseTaskXmlBytes(const std::string& bytes) {
  ParsedTaskXml parsed;
  TaskXmlParseState state{{}, &parsed};
  XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        static_cast<TaskXmlParseState*>(data)->path.push_back(localName(name));
      },
      [](void* data, const XML_Char*) { static_cast<TaskXmlParseState*>(data)->path.pop_back(); });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int len) {
    auto* st = static_cast<TaskXmlParseState*>(data);
    st->out->text[join(st->path, "/")].append(s, static_cast<std::size_t>(len));
  });
  parsed.wellFormed = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  if (!parsed.wellFormed) parsed.error = XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return parsed;
}

TEST(AutostartTaskXml, AwkwardProgramPathsAndUserNamesGiveAWellFormedDocumentWithTheExactValues) {
  struct Case {
    const char* name;
    const char* executable;
    const char* user;
  };
  const Case cases[] = {
      // Forward slashes: the folder is split off the same way on every system the tests run on.
      {"ampersand and apostrophe", "C:/Program Files/R&D's Tools/Tavrix.exe", "Bob"},
      {"angle brackets and quotes", "C:/Apps/<Tavrix> \"VPN\"/Tavrix.exe", "O'Brien & Co"},
      {"Cyrillic and a character beyond the basic plane", "C:/Пользователи/Иван/Tavrix \xF0\x9F\x98\x80/Tavrix.exe",
       "Иван"},
      {"no user: the Administrators group", "C:/Tavrix/Tavrix.exe", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path executable = utf8Path(c.executable);
    const fs::path file = dir.path() / "task.xml";
    ASSERT_TRUE(writeUtf16LeWithBom(file, autostartTaskXml(executable, c.user)));
    const std::string bytes = platform::readFile(file).value_or("");
    ASSERT_TRUE(startsWith(bytes, "\xFF\xFE"));
    const ParsedTaskXml parsed = parseTaskXmlBytes(bytes);
    ASSERT_TRUE(parsed.wellFormed) << parsed.error;
    const auto at = [&](const std::string& path) {
      auto it = parsed.text.find(path);
      return it == parsed.text.end() ? std::string("<missing>") : it->second;
    };
    EXPECT_EQ(at("Task/Actions/Exec/Command"), c.executable);
    EXPECT_EQ(at("Task/Actions/Exec/Arguments"), "--autostart --minimized");
    EXPECT_EQ(at("Task/Actions/Exec/WorkingDirectory"), utf8Text(executable.parent_path()));
    EXPECT_EQ(at("Task/Triggers/LogonTrigger/Delay"), "PT2S");
    EXPECT_EQ(at("Task/Settings/MultipleInstancesPolicy"), "IgnoreNew");
    EXPECT_EQ(at("Task/Settings/ExecutionTimeLimit"), "PT0S");
    EXPECT_EQ(at("Task/Principals/Principal/RunLevel"), "HighestAvailable");
    if (*c.user) {
      EXPECT_EQ(at("Task/Triggers/LogonTrigger/UserId"), c.user);
      EXPECT_EQ(at("Task/Principals/Principal/UserId"), c.user);
      EXPECT_EQ(at("Task/Principals/Principal/LogonType"), "InteractiveToken");
    } else {
      EXPECT_EQ(parsed.text.count("Task/Triggers/LogonTrigger/UserId"), 0u);
      EXPECT_EQ(at("Task/Principals/Principal/GroupId"), "S-1-5-32-544");
    }
  }
}

TEST(AutostartTaskXml, EscapesTheFiveXmlCharactersAndWritesUtf16WithSurrogatePairs) {
  EXPECT_EQ(escapeXmlText("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
  TempDir dir;
  const fs::path file = dir.path() / "t.xml";
  ASSERT_TRUE(writeUtf16LeWithBom(file, "A\xD0\x96\xF0\x9F\x98\x80"));  // "A", "Ж", U+1F600
  EXPECT_EQ(toHex(platform::readFile(file).value_or("")), "fffe41001604" "3dd800de");
  ASSERT_TRUE(writeUtf16LeWithBom(file, "x"));  // truncates what was there
  EXPECT_EQ(toHex(platform::readFile(file).value_or("")), "fffe7800");
}

class AutostartTest : public ::testing::Test {
 protected:
  std::string runValue() {
    return platform::regGetString(Hive::CurrentUser, kRunKeyPath, kRunValueName).value_or("");
  }
  // The task documents this test's schtasks runs were given that still exist. Only the paths this
  // process handed over count: test processes running side by side share the program's folder.
  std::vector<std::string> leftoverTaskFiles() {
    std::vector<std::string> found;
    for (const auto& run : sim::commandRuns()) {
      if (run.program != "schtasks.exe" || run.args.size() < 5 || run.args[3] != "/xml") continue;
      EXPECT_TRUE(startsWith(fs::path(utf8Path(run.args[4])).filename().string(), "tavrix_autostart_")) << run.args[4];
      if (fs::exists(utf8Path(run.args[4]))) found.push_back(run.args[4]);
    }
    return found;
  }
  std::string quotedProgram() { return "\"" + utf8Text(platform::programPath().value()) + "\" --autostart --minimized"; }

  ScopedSimHost host_;
};

TEST_F(AutostartTest, EnablingCreatesTheTaskFromItsDocumentAndRemovesOlderRunValues) {
  ASSERT_TRUE(platform::regSetString(Hive::CurrentUser, kRunKeyPath, kRunValueName, "old"));
  ASSERT_TRUE(platform::regSetString(Hive::CurrentUser, kRunKeyPath, kLegacyRunValueName, "older"));
  ASSERT_TRUE(SetAutoStart(true));
  const auto tasks = sim::scheduledTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "TavrixVPN_Autostart");
  EXPECT_THAT(tasks[0].xml, HasSubstr("<Command>" + escapeXmlText(utf8Text(platform::programPath().value()))));
  EXPECT_THAT(tasks[0].xml, HasSubstr("<UserId>" + sim::userName() + "</UserId>"));
  EXPECT_TRUE(GetAutoStart());
  EXPECT_EQ(runValue(), "");
  EXPECT_FALSE(platform::regGetString(Hive::CurrentUser, kRunKeyPath, kLegacyRunValueName).has_value());
  EXPECT_THAT(leftoverTaskFiles(), IsEmpty()) << "the temporary task document is removed";
  const auto runs = sim::commandRuns();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().program, "schtasks.exe");
  EXPECT_EQ(runs.front().limitMs, 5000);
  EXPECT_EQ(runs.front().args.at(3), "/xml");

  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_THAT(sim::scheduledTasks(), IsEmpty());
  EXPECT_FALSE(GetAutoStart());
}

TEST_F(AutostartTest, WhereNoTaskCanBeCreatedTheRunValueIsWrittenAndCounts) {
  sim::setTaskCreationDenied(true);
  ASSERT_TRUE(SetAutoStart(true));
  EXPECT_THAT(sim::scheduledTasks(), IsEmpty());
  EXPECT_EQ(runValue(), quotedProgram());
  EXPECT_TRUE(GetAutoStart());
  // Both ways to a task were tried before the fallback.
  std::vector<std::string> creates;
  for (const auto& run : sim::commandRuns()) {
    if (run.args.size() > 3 && run.args[0] == "/create") creates.push_back(run.args[3]);
  }
  EXPECT_EQ(creates, (std::vector<std::string>{"/xml", "/tr"}));
  EXPECT_THAT(leftoverTaskFiles(), IsEmpty());

  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_EQ(runValue(), "");
  EXPECT_FALSE(GetAutoStart());
}

TEST_F(AutostartTest, ADisabledTaskCountsAsOffAndTheHealthCheckMakesItAgain) {
  ASSERT_TRUE(SetAutoStart(true));
  ASSERT_TRUE(sim::setScheduledTaskEnabled(kAutostartTaskName, false));
  EXPECT_FALSE(GetAutoStart());
  EnsureAutoStartHealth(true);
  ASSERT_EQ(sim::scheduledTasks().size(), 1u);
  EXPECT_TRUE(sim::scheduledTasks()[0].enabled);
  EXPECT_TRUE(GetAutoStart());

  EnsureAutoStartHealth(false);
  EXPECT_THAT(sim::scheduledTasks(), IsEmpty());
  EXPECT_FALSE(GetAutoStart());
}

TEST_F(AutostartTest, TheLinkSchemeOpensThisProgramWithTheLink) {
  RegisterDeepLink();
  const std::string program = utf8Text(platform::programPath().value());
  struct Expected {
    const char* key;
    const char* name;
    std::string value;
  };
  const Expected expected[] = {
      {"Software\\Classes\\tavrix", "", "URL:Tavrix Protocol"},
      {"Software\\Classes\\tavrix", "URL Protocol", ""},
      {"Software\\Classes\\tavrix\\shell\\open\\command", "", "\"" + program + "\" \"%1\""},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(std::string(e.key) + " / " + e.name);
    auto value = platform::regGetString(Hive::CurrentUser, e.key, e.name);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, e.value);
  }
}

}  // namespace
}  // namespace tavrix::testing
