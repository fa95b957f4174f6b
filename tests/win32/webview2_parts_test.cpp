// The pure pieces of the WebView2 host: which runtime is chosen, the version folder, and the
// messages and scripts of the bound-function protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/json.h"
#include "common/text.h"
#include "platform/win32/webview2/webview2_bridge.h"
#include "platform/win32/webview2/webview2_runtime.h"

namespace tavrix::platform::win32::webview2 {
namespace {

// The registration's EBWebView value names the runtime's folder itself. The version under
// Clients ("pv") can already name a newer version than the one in place (an update waiting for the
// next start), so it is not joined to the folder.
TEST(WebView2Version, RegisteredFolderIsTheLocationItself) {
  const fs::path app = utf8Path("C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application");
  struct Case {
    std::string location;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {utf8Text(app / "121.0.2277.83"), app / "121.0.2277.83"},
      {utf8Text(app / "121.0.2277.83") + "\\", app / "121.0.2277.83"},
      {utf8Text(app), app},
      {"", std::nullopt},
      {"EdgeWebView\\Application\\121.0.2277.83", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registeredFolder({c.location}), c.folder) << '"' << c.location << '"';
}

TEST(WebView2Version, ChannelsFromTheRuntimeToCanaryOrBackwards) {
  const std::vector<std::string_view> stableFirst = channelSearchOrder(false);
  ASSERT_EQ(stableFirst.size(), 4u);
  EXPECT_EQ(stableFirst.front(), kRuntimeClientId);
  EXPECT_EQ(stableFirst.back(), "{65C35B14-6C1D-4122-AC46-7148CC9D6497}");
  std::vector<std::string_view> previewFirst = channelSearchOrder(true);
  std::reverse(previewFirst.begin(), previewFirst.end());
  EXPECT_EQ(previewFirst, stableFirst);
  struct Case {
    const char* preference;
    bool previewFirst;
  };
  const Case cases[] = {{"1", true}, {" 1 ", true}, {"0", false}, {"", false}, {"2", false}, {"yes", false}};
  for (const auto& c : cases) EXPECT_EQ(prefersPreviewChannels(c.preference), c.previewFirst) << c.preference;
}

TEST(WebView2Version, RuntimeDllIsInTheFolder) {
  EXPECT_EQ(runtimeDll(utf8Path("C:\\rt\\121.0.2277.83")),
            utf8Path("C:\\rt\\121.0.2277.83\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"));
}

// A search over an imagined disk: only the listed files exist.
class WebView2ChoiceTest : public ::testing::Test {
 protected:
  WebView2ChoiceTest() {
    search_.programFolder = utf8Path("C:\\Apps\\Tavrix");
    search_.fileExists = [this](const fs::path& path) { return files_.count(path) > 0; };
  }
  void addFile(const fs::path& path) { files_.insert(path); }
  void addRuntime(const fs::path& folder) { addFile(runtimeDll(folder)); }
  void registerRuntime(const fs::path& location) { search_.registrations.push_back({utf8Text(location)}); }

  RuntimeSearch search_;
  std::set<fs::path> files_;
  const fs::path machine_ = utf8Path("C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.1.2");
  const fs::path user_ = utf8Path("C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\121.0.3.4");
};

TEST_F(WebView2ChoiceTest, NothingInstalledChoosesNothing) {
  search_.registrations.push_back({""});
  search_.registrations.push_back({""});
  EXPECT_FALSE(chooseRuntime(search_));
}

TEST_F(WebView2ChoiceTest, MachineRuntimeComesBeforeTheUsersAndMissingFilesAreSkipped) {
  registerRuntime(machine_);
  registerRuntime(user_);
  addRuntime(user_);
  auto choice = chooseRuntime(search_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->kind, RuntimeKind::Installed);
  EXPECT_EQ(choice->dll, runtimeDll(user_)) << "the machine's registration names a folder without the runtime";

  addRuntime(machine_);
  choice = chooseRuntime(search_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->dll, runtimeDll(machine_));
}

TEST_F(WebView2ChoiceTest, GivenFolderReplacesTheInstalledRuntime) {
  registerRuntime(machine_);
  addRuntime(machine_);
  const fs::path fixed = utf8Path("D:\\Runtimes\\Fixed");
  search_.browserFolder = utf8Text(fixed);
  EXPECT_FALSE(chooseRuntime(search_)) << "a given folder without a runtime is not replaced by another runtime";

  addRuntime(fixed);
  auto choice = chooseRuntime(search_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->kind, RuntimeKind::Fixed);
  EXPECT_EQ(choice->dll, runtimeDll(fixed));

  search_.browserFolder = "WebView2";
  addRuntime(search_.programFolder / "WebView2");
  choice = chooseRuntime(search_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->dll, runtimeDll(search_.programFolder / "WebView2")) << "relative to the program's folder";

  search_.browserFolder = "";
  choice = chooseRuntime(search_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->kind, RuntimeKind::Installed) << "an empty variable counts as unset";
}

TEST_F(WebView2ChoiceTest, PolicyFolderServesWhenTheEnvironmentGivesNone) {
  registerRuntime(machine_);
  addRuntime(machine_);
  const fs::path policy = utf8Path("D:\\Policy\\Runtime");
  const fs::path given = utf8Path("D:\\Given\\Runtime");
  addRuntime(policy);
  addRuntime(given);
  search_.policyBrowserFolder = utf8Text(policy);
  auto choice = chooseRuntime(search_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->kind, RuntimeKind::Fixed);
  EXPECT_EQ(choice->dll, runtimeDll(policy));

  search_.browserFolder = utf8Text(given);
  choice = chooseRuntime(search_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->dll, runtimeDll(given)) << "the environment variable comes first";

  const fs::path browser = utf8Path("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\120.0.1.2");
  addRuntime(browser);
  search_.browserFolder = utf8Text(browser);
  EXPECT_FALSE(chooseRuntime(search_)) << "an Edge browser folder is no fixed-version runtime";
}

TEST_F(WebView2ChoiceTest, LoaderNextToTheProgramWins) {
  registerRuntime(machine_);
  addRuntime(machine_);
  search_.browserFolder = utf8Text(machine_);
  addFile(search_.programFolder / "WebView2Loader.dll");
  const auto choice = chooseRuntime(search_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->kind, RuntimeKind::Loader);
  EXPECT_EQ(choice->dll, search_.programFolder / "WebView2Loader.dll");
}

TEST(WebView2Bridge, ReadsBoundCallsAndRejectsEverythingElse) {
  const auto call = parseBoundCall(R"({"id":12,"name":"getState","args":[1,"two",null]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 12);
  EXPECT_EQ(call->name, "getState");
  EXPECT_EQ(call->args, Json::parse(R"([1,"two",null])"));

  const char* malformed[] = {
      "",
      "not json",
      R"([1,2])",
      R"("a string")",
      R"({"name":"f","args":[]})",
      R"({"id":0,"name":"f","args":[]})",
      R"({"id":-3,"name":"f","args":[]})",
      R"({"id":1.5,"name":"f","args":[]})",
      R"({"id":"1","name":"f","args":[]})",
      R"({"id":1,"name":"","args":[]})",
      R"({"id":1,"name":7,"args":[]})",
      R"({"id":1,"name":"f"})",
      R"({"id":1,"name":"f","args":{"0":1}})",
  };
  for (const char* message : malformed) EXPECT_FALSE(parseBoundCall(message)) << message;
}

// The value a settle script hands to the page, read back as JSON: the script ends in "VALUE);".
Json settledValue(const std::string& script, std::string_view prefix) {
  EXPECT_TRUE(startsWith(script, prefix)) << script;
  const std::string_view value(script.data() + prefix.size(), script.size() - prefix.size() - 2);
  auto parsed = parseJson(value);
  EXPECT_TRUE(parsed) << script;
  return parsed ? *parsed : Json();
}

TEST(WebView2Bridge, SettleScriptsCarryTheResultOrTheMessage) {
  const Json result = Json::parse(R"({"servers":["a","b"],"note":"</script> \" \u2028"})");
  EXPECT_EQ(settledValue(resolveCallScript(5, result), "window.__tavrixBridge && window.__tavrixBridge.settle(5, true, "),
            result);
  EXPECT_EQ(settledValue(resolveCallScript(6, nullptr), "window.__tavrixBridge && window.__tavrixBridge.settle(6, true, "),
            Json());
  EXPECT_EQ(settledValue(rejectCallScript(7, "key \"x\" is wrong"),
                         "window.__tavrixBridge && window.__tavrixBridge.settle(7, false, "),
            Json("key \"x\" is wrong"));
}

TEST(WebView2Bridge, OnlyTheHostsOwnDocumentCounts) {
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"about:blank", true},
      {"ABOUT:blank", true},
      {"about:blank#top", true},
      {"data:text/html;charset=utf-8;base64,PGh0bWw+", true},
      {"about:srcdoc", false},
      {"https://example.com/", false},
      {"http://127.0.0.1:8080/", false},
      {"file:///C:/page.html", false},
      {"tavrix://import?key=x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnDocumentUri(c.uri), c.own) << c.uri;
}

}  // namespace
}  // namespace tavrix::platform::win32::webview2
