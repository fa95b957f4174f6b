// Finding the WebView2 runtime: the choice between the loader, a given runtime folder and the
// installed Evergreen runtime, and the registry reads it needs.
#include "platform/win32/webview2/webview2_runtime.h"

#include <algorithm>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "platform/process.h"

namespace tavrix::platform::win32::webview2 {

namespace {

std::string registryText(Hive hive, const std::string& key, std::string_view name) {
  auto value = regGetString(hive, key, name);
  return value ? *value : std::string();
}

RuntimeRegistration readRegistration(const RegistrationRoot& root, std::string_view channel) {
  const std::string key = root.edgeUpdateKey + "\\ClientState\\" + std::string(channel);
  return RuntimeRegistration{registryText(root.hive, key, "EBWebView")};
}

// A policy's value for this program: machine-wide before the user's, the program's own value
// before the one for every program; nullopt when none is set.
std::optional<std::string> policyValue(std::string_view policy, const std::string& programName) {
  const std::string key = std::string(kPolicyKey) + "\\" + std::string(policy);
  for (const Hive hive : {Hive::LocalMachine, Hive::CurrentUser}) {
    for (const std::string& name : {programName, std::string("*")}) {
      if (name.empty()) continue;
      auto value = regGetString(hive, key, name);
      if (value && !value->empty()) return *value;
    }
  }
  return std::nullopt;
}

// A fixed-version runtime may not be a folder of an installed Edge browser: the loader refuses those.
bool isEdgeBrowserFolder(const fs::path& folder) {
  return toLowerAscii(utf8Text(folder)).find("\\edge\\application\\") != std::string::npos;
}

bool regularFileExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path programFolder() {
  auto program = programPath();
  if (!program) {
    logf("web view: cannot tell the program's folder: %s", program.error().message.c_str());
    return {};
  }
  return program->parent_path();
}

std::string programFileName() {
  auto program = programPath();
  return program ? utf8Text(program->filename()) : std::string();
}

const char* kindName(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::Loader:
      return "WebView2 loader";
    case RuntimeKind::Fixed:
      return "given WebView2 runtime";
    case RuntimeKind::Installed:
      break;
  }
  return "installed WebView2 runtime";
}

}  // namespace

std::vector<RegistrationRoot> registrationRoots() {
  return {{Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate"},
          {Hive::CurrentUser, "Software\\Microsoft\\EdgeUpdate"}};
}

std::optional<fs::path> registeredFolder(const RuntimeRegistration& registration) {
  if (registration.location.empty()) return std::nullopt;
  fs::path folder = utf8Path(registration.location);
  if (!folder.is_absolute()) return std::nullopt;
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  return folder;
}

std::vector<std::string_view> channelSearchOrder(bool previewChannelsFirst) {
  std::vector<std::string_view> order(std::begin(kChannelClientIds), std::end(kChannelClientIds));
  if (previewChannelsFirst) std::reverse(order.begin(), order.end());
  return order;
}

bool prefersPreviewChannels(std::string_view preference) { return trim(preference) == "1"; }

fs::path runtimeDll(const fs::path& runtimeFolder) {
  return runtimeFolder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

fs::path givenRuntimeFolder(std::string_view given, const fs::path& programFolder) {
  const fs::path folder = utf8Path(given);
  return folder.is_absolute() ? folder : programFolder / folder;
}

std::optional<RuntimeChoice> chooseRuntime(const RuntimeSearch& search) {
  const fs::path loader = search.programFolder / utf8Path(kLoaderFileName);
  if (!search.programFolder.empty() && search.fileExists(loader)) return RuntimeChoice{RuntimeKind::Loader, loader};
  for (const auto* given : {&search.browserFolder, &search.policyBrowserFolder}) {
    if (!*given || (*given)->empty()) continue;
    const fs::path folder = givenRuntimeFolder(**given, search.programFolder);
    const fs::path dll = runtimeDll(folder);
    if (!isEdgeBrowserFolder(folder) && search.fileExists(dll)) return RuntimeChoice{RuntimeKind::Fixed, dll};
    return std::nullopt;
  }
  for (const auto& registration : search.registrations) {
    const auto folder = registeredFolder(registration);
    if (folder && search.fileExists(runtimeDll(*folder))) return RuntimeChoice{RuntimeKind::Installed, runtimeDll(*folder)};
  }
  return std::nullopt;
}

RuntimeSearch machineRuntimeSearch() {
  RuntimeSearch search;
  search.programFolder = programFolder();
  const std::string programName = programFileName();
  search.browserFolder = getEnv(kBrowserFolderVariable);
  search.policyBrowserFolder = policyValue("BrowserExecutableFolder", programName);
  const auto preference = getEnv(kChannelPreferenceVariable);
  const bool previewFirst = preference && !preference->empty()
                                ? prefersPreviewChannels(*preference)
                                : prefersPreviewChannels(policyValue("ReleaseChannelPreference", programName).value_or(""));
  for (const auto channel : channelSearchOrder(previewFirst)) {
    for (const auto& root : registrationRoots()) search.registrations.push_back(readRegistration(root, channel));
  }
  search.fileExists = regularFileExists;
  return search;
}

std::optional<RuntimeChoice> findRuntime() { return chooseRuntime(machineRuntimeSearch()); }

std::string describe(const RuntimeChoice& choice) {
  return strf("%s %s", kindName(choice.kind), utf8Text(choice.dll).c_str());
}

}  // namespace tavrix::platform::win32::webview2
