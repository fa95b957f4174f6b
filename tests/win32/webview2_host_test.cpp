// The WebView2 host under Wine, which has no WebView2: the fake runtime and loader of
// fake_webview2_runtime/ stand in for Microsoft's. They record how they were called and then fail
// the creation, so these tests show which runtime the host finds, that it hands it the user-data
// folder, and that a failed creation ends in nullptr with the window gone.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/webview.h"
#include "platform/win32/webview2/webview2_runtime.h"
#include "platform/window.h"

namespace tavrix::platform::win32::webview2 {
namespace {

constexpr const char* kReportVariable = "TAVRIX_FAKE_WEBVIEW2_REPORT";
constexpr const char* kVersion = "121.0.2277.83";

fs::path programFolder() {
  auto program = programPath();
  EXPECT_TRUE(program) << program.error().message;
  return program ? program->parent_path() : fs::path();
}

fs::path fakeDll(std::string_view name) { return programFolder() / "fake_webview2_runtime" / utf8Path(name); }

constexpr std::string_view kBetaChannel = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";

std::string userKey(std::string_view group, std::string_view channel = kRuntimeClientId) {
  return "Software\\Microsoft\\EdgeUpdate\\" + std::string(group) + "\\" + std::string(channel);
}

std::string policyKey(std::string_view policy) { return std::string(kPolicyKey) + "\\" + std::string(policy); }

// An empty value counts as unset for the host and for the fakes.
void setVariable(std::string_view name, std::string_view value) { setEnv(name, value); }

class WebView2HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(fakeDll("EmbeddedBrowserWebView.dll"))) << "the fake runtime is not built";
    root_ = fs::temp_directory_path() / utf8Path(strf("tavrix-webview2-%u", currentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    setVariable(kReportVariable, utf8Text(report()));
    setVariable(kBrowserFolderVariable, "");
    removeRegistration();
  }

  void TearDown() override {
    setVariable(kReportVariable, "");
    setVariable(kBrowserFolderVariable, "");
    removeRegistration();
    std::error_code ec;
    fs::remove(loaderNextToProgram(), ec);
    EXPECT_FALSE(ec) << "the copied loader is still in use: " << ec.message();
    fs::remove_all(root_, ec);
  }

  static void removeRegistration() {
    for (const auto channel : {kRuntimeClientId, kBetaChannel}) {
      for (const char* group : {"Clients", "ClientState"}) (void)regDeleteTree(Hive::CurrentUser, userKey(group, channel));
    }
    (void)regDeleteTree(Hive::CurrentUser, std::string(kPolicyKey));
  }

  static fs::path loaderNextToProgram() { return programFolder() / "WebView2Loader.dll"; }
  fs::path report() const { return root_ / "fake-webview2-calls.txt"; }

  // A folder laid out like an installed runtime's version folder, with the fake runtime DLL.
  fs::path installRuntime(const fs::path& folder) const {
    fs::create_directories(runtimeDll(folder).parent_path());
    fs::copy_file(fakeDll("EmbeddedBrowserWebView.dll"), runtimeDll(folder));
    return folder;
  }

  // As EdgeUpdate registers a channel: the version in Clients, the folder of the one in place in ClientState.
  void registerForUser(const fs::path& versionFolder, std::string_view version = kVersion,
                       std::string_view channel = kRuntimeClientId) const {
    ASSERT_TRUE(regSetString(Hive::CurrentUser, userKey("Clients", channel), "pv", version));
    ASSERT_TRUE(regSetString(Hive::CurrentUser, userKey("ClientState", channel), "EBWebView", utf8Text(versionFolder)));
  }

  WebViewOptions options() const {
    WebViewOptions options;
    options.userDataFolder = utf8Text(root_ / utf8Path("данные webview"));
    options.title = "Tavrix WebView2 test";
    options.width = 400;
    options.height = 300;
    return options;
  }

  std::vector<std::string> calls() const {
    std::ifstream in(report(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Creation through a runtime that fails: no view, no window left behind, one call recorded.
  void expectFailedCreation(const std::string& expectedCall) const {
    EXPECT_EQ(createWebView(options()), nullptr);
    EXPECT_EQ(calls(), std::vector<std::string>{expectedCall});
    EXPECT_EQ(findWindow("TavrixWebViewHost", "Tavrix WebView2 test"), 0) << "the window of a failed view is destroyed";
  }

  fs::path root_;
};

TEST_F(WebView2HostTest, WithoutARuntimeNoViewIsCreated) {
  EXPECT_FALSE(findRuntime());
  EXPECT_EQ(createWebView(options()), nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(WebView2HostTest, FindsTheRuntimeTheUsersRegistrationNames) {
  const fs::path folder = installRuntime(root_ / "EdgeWebView" / "Application" / kVersion);
  registerForUser(folder);
  const auto runtime = findRuntime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->kind, RuntimeKind::Installed);
  EXPECT_EQ(runtime->dll, runtimeDll(folder));
  expectFailedCreation("runtime 0 " + options().userDataFolder);
}

// An update staged for the next start: "pv" already names the new version, the folder in place is
// the old one.
TEST_F(WebView2HostTest, RegisteredFolderIsUsedWhateverVersionIsAnnounced) {
  const fs::path folder = installRuntime(root_ / "EdgeWebView" / "Application" / kVersion);
  registerForUser(folder, "122.0.2365.52");
  const auto runtime = findRuntime();
  ASSERT_TRUE(runtime) << "the runtime in " << utf8Text(folder) << " was not found";
  EXPECT_EQ(runtime->dll, runtimeDll(folder));
}

TEST_F(WebView2HostTest, FallsBackToAnEdgePreviewChannel) {
  const fs::path folder = installRuntime(root_ / "Edge Beta" / "Application" / kVersion);
  registerForUser(folder, kVersion, kBetaChannel);
  const auto runtime = findRuntime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->kind, RuntimeKind::Installed);
  EXPECT_EQ(runtime->dll, runtimeDll(folder));
}

TEST_F(WebView2HostTest, BrowserFolderPolicyForThisProgramOrAnyIsHonoured) {
  registerForUser(installRuntime(root_ / "EdgeWebView" / "Application" / kVersion));
  const fs::path fixed = installRuntime(root_ / "PolicyRuntime");
  auto program = programPath();
  ASSERT_TRUE(program);
  for (const std::string& name : {utf8Text(program->filename()), std::string("*")}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(regSetString(Hive::CurrentUser, policyKey("BrowserExecutableFolder"), name, utf8Text(fixed)));
    const auto runtime = findRuntime();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->kind, RuntimeKind::Fixed);
    EXPECT_EQ(runtime->dll, runtimeDll(fixed));
    (void)regDeleteTree(Hive::CurrentUser, std::string(kPolicyKey));
  }
}

TEST_F(WebView2HostTest, ChannelPreferencePolicyPutsPreviewChannelsFirst) {
  const fs::path stable = installRuntime(root_ / "EdgeWebView" / "Application" / kVersion);
  const fs::path beta = installRuntime(root_ / "Edge Beta" / "Application" / kVersion);
  registerForUser(stable);
  registerForUser(beta, kVersion, kBetaChannel);
  ASSERT_TRUE(findRuntime());
  EXPECT_EQ(findRuntime()->dll, runtimeDll(stable));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, policyKey("ReleaseChannelPreference"), "*", "1"));
  ASSERT_TRUE(findRuntime());
  EXPECT_EQ(findRuntime()->dll, runtimeDll(beta));
}

TEST_F(WebView2HostTest, RegistrationWithoutTheRuntimeFilesIsNotUsed) {
  registerForUser(root_ / "EdgeWebView" / "Application" / kVersion);
  EXPECT_FALSE(findRuntime());
  EXPECT_EQ(createWebView(options()), nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(WebView2HostTest, UsesTheRuntimeFolderGivenInTheEnvironment) {
  const fs::path folder = installRuntime(root_ / "FixedRuntime");
  setVariable(kBrowserFolderVariable, utf8Text(folder));
  const auto runtime = findRuntime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->kind, RuntimeKind::Fixed);
  expectFailedCreation("runtime 1 " + options().userDataFolder);
}

TEST_F(WebView2HostTest, LoaderNextToTheProgramWins) {
  registerForUser(installRuntime(root_ / "EdgeWebView" / "Application" / kVersion));
  fs::copy_file(fakeDll("WebView2Loader.dll"), loaderNextToProgram(), fs::copy_options::overwrite_existing);
  const auto runtime = findRuntime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->kind, RuntimeKind::Loader);
  expectFailedCreation("loader " + options().userDataFolder);
}

}  // namespace
}  // namespace tavrix::platform::win32::webview2
