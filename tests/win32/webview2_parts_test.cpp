// The pure pieces of the WebView2 host: which runtime is chosen, the version folder, and the
// messages and scripts of the bound-function protocol.
#include <gtest/gtest.h>

#include <set>

#include "common/json.h"
#include "common/text.h"
#include "platform/win32/webview2/webview2_bridge.h"
#include "platform/win32/webview2/webview2_runtime.h"

namespace tavrix::platform::win32::webview2 {
namespace {

TEST(WebView2Version, InstalledVersionsAreFourNumbersNotAllZero) {
  struct Case {
    const char* version;
    bool installed;
  };
  const Case cases[] = {
      {"121.0.2277.83", true}, {"0.0.0.1", true},     {"0.0.0.0", false},     {"", false},
      {"121.0.2277", false},   {"121.0.2277.83.1", false}, {"121.0.x.83", false}, {"121..2277.83", false},
      {"-1.0.0.0", false},     {" 121.0.2277.83", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInstalledVersion(c.version), c.installed) << '"' << c.version << '"';
}

TEST(WebView2Version, FolderIsTheLocationOrTheVersionInsideIt) {
  const fs::path app = utf8Path("C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application");
  struct Case {
    RuntimeRegistration registration;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {{"121.0.2277.83", utf8Text(app / "121.0.2277.83")}, app / "121.0.2277.83"},
      {{"121.0.2277.83", utf8Text(app)}, app / "121.0.2277.83"},
      {{"121.0.2277.83", utf8Text(app) + "\\"}, app / "121.0.2277.83"},
      {{"121.0.2277.83", ""}, std::nullopt},
      {{"121.0.2277.83", "EdgeWebView\\Application"}, std::nullopt},
      {{"0.0.0.0", utf8Text(app)}, std::nullopt},
      {{"", utf8Text(app)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registration.version + " at \"" + c.registration.location + "\"");
    EXPECT_EQ(versionFolder(c.registration), c.folder);
  }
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
  void registerRuntime(std::string version, const fs::path& location) {
    search_.registrations.push_back({std::move(version), utf8Text(location)});
  }

  RuntimeSearch search_;
  std::set<fs::path> files_;
  const fs::path machine_ = utf8Path("C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.1.2");
  const fs::path user_ = utf8Path("C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\121.0.3.4");
};

TEST_F(WebView2ChoiceTest, NothingInstalledChoosesNothing) {
  registerRuntime("", {});
  registerRuntime("", {});
  EXPECT_FALSE(chooseRuntime(search_));
}

TEST_F(WebView2ChoiceTest, MachineRuntimeComesBeforeTheUsersAndMissingFilesAreSkipped) {
  registerRuntime("120.0.1.2", machine_);
  registerRuntime("121.0.3.4", user_);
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
  registerRuntime("120.0.1.2", machine_);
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

TEST_F(WebView2ChoiceTest, LoaderNextToTheProgramWins) {
  registerRuntime("120.0.1.2", machine_);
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
