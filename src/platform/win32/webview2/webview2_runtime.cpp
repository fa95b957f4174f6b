// Finding the WebView2 runtime: the choice between the loader, a given runtime folder and the
// installed Evergreen runtime, and the registry reads it needs.
#include "platform/win32/webview2/webview2_runtime.h"

#include <charconv>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "platform/process.h"

namespace tavrix::platform::win32::webview2 {

namespace {

bool isDecimalNumber(std::string_view text) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

std::string registrationKey(const RegistrationRoot& root, std::string_view group) {
  return root.edgeUpdateKey + "\\" + std::string(group) + "\\" + std::string(kRuntimeClientId);
}

std::string registryText(Hive hive, const std::string& key, std::string_view name) {
  auto value = regGetString(hive, key, name);
  return value ? *value : std::string();
}

RuntimeRegistration readRegistration(const RegistrationRoot& root) {
  return RuntimeRegistration{registryText(root.hive, registrationKey(root, "Clients"), "pv"),
                             registryText(root.hive, registrationKey(root, "ClientState"), "EBWebView")};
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

bool isInstalledVersion(std::string_view version) {
  const auto parts = split(version, '.');
  if (parts.size() != 4) return false;
  bool allZero = true;
  for (const auto& part : parts) {
    if (!isDecimalNumber(part)) return false;
    allZero = allZero && part.find_first_not_of('0') == std::string::npos;
  }
  return !allZero;
}

std::optional<fs::path> versionFolder(const RuntimeRegistration& registration) {
  if (!isInstalledVersion(registration.version) || registration.location.empty()) return std::nullopt;
  const fs::path location = utf8Path(registration.location);
  if (!location.is_absolute()) return std::nullopt;
  fs::path folder = location;
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  if (utf8Text(folder.filename()) == registration.version) return folder;
  return folder / utf8Path(registration.version);
}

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
  if (search.browserFolder && !search.browserFolder->empty()) {
    const fs::path dll = runtimeDll(givenRuntimeFolder(*search.browserFolder, search.programFolder));
    if (search.fileExists(dll)) return RuntimeChoice{RuntimeKind::Fixed, dll};
    return std::nullopt;
  }
  for (const auto& registration : search.registrations) {
    const auto folder = versionFolder(registration);
    if (folder && search.fileExists(runtimeDll(*folder))) return RuntimeChoice{RuntimeKind::Installed, runtimeDll(*folder)};
  }
  return std::nullopt;
}

RuntimeSearch machineRuntimeSearch() {
  RuntimeSearch search;
  search.programFolder = programFolder();
  search.browserFolder = getEnv(kBrowserFolderVariable);
  for (const auto& root : registrationRoots()) search.registrations.push_back(readRegistration(root));
  search.fileExists = regularFileExists;
  return search;
}

std::optional<RuntimeChoice> findRuntime() { return chooseRuntime(machineRuntimeSearch()); }

std::string describe(const RuntimeChoice& choice) {
  return strf("%s %s", kindName(choice.kind), utf8Text(choice.dll).c_str());
}

}  // namespace tavrix::platform::win32::webview2
