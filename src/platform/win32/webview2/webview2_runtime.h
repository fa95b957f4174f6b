#pragma once
// Finding the WebView2 runtime the way Microsoft's loader (WebView2Loader.dll) does, without it:
//  1. WebView2Loader.dll next to the program: the loader itself is used.
//  2. WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: the folder of a runtime given directly (a fixed-version
//     runtime); relative to the program's folder when not absolute. Nothing else is tried then.
//  3. The installed Evergreen runtime, machine-wide first, then for the user: its EdgeUpdate
//     client registration (client id {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}) under
//     HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate and HKCU\Software\Microsoft\EdgeUpdate:
//     Clients\{id} "pv" holds the installed version, ClientState\{id} "EBWebView" the folder of
//     that version (as the public write-ups of the loader describe it).
// A runtime folder holds EBWebView\x64\EmbeddedBrowserWebView.dll, whose export starts the
// environment. Every DLL is named by its full path, never looked up in the current folder or PATH.
// No Windows headers here: the pieces below are plain path and text work plus registry reads.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace tavrix::platform::win32::webview2 {

namespace fs = std::filesystem;

inline constexpr std::string_view kRuntimeClientId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kBrowserFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr std::string_view kLoaderFileName = "WebView2Loader.dll";

enum class RuntimeKind { Loader, Installed, Fixed };

struct RuntimeChoice {
  RuntimeKind kind = RuntimeKind::Installed;
  fs::path dll;  // full path of WebView2Loader.dll or of EmbeddedBrowserWebView.dll
};

// Where EdgeUpdate registers the runtime: the hive and the EdgeUpdate key in it.
struct RegistrationRoot {
  Hive hive;
  std::string edgeUpdateKey;
};
// Machine-wide (32-bit view, where EdgeUpdate writes on 64-bit Windows), then the user's.
std::vector<RegistrationRoot> registrationRoots();

// One registration as read: "pv" and "EBWebView" ("" when missing).
struct RuntimeRegistration {
  std::string version;
  std::string location;
};

// "pv" names an installed runtime: four dot-separated numbers, not 0.0.0.0 (which an
// uninstalled runtime leaves behind).
bool isInstalledVersion(std::string_view version);
// The version's folder: the location itself when it already ends in the version, else the version
// folder inside it; nullopt when the version is not installed or the location is missing or relative.
std::optional<fs::path> versionFolder(const RuntimeRegistration& registration);
// <runtime folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
fs::path runtimeDll(const fs::path& runtimeFolder);
// A runtime folder given by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, made absolute.
fs::path givenRuntimeFolder(std::string_view given, const fs::path& programFolder);

// Everything the choice depends on, so that it can be made without the machine's state.
struct RuntimeSearch {
  fs::path programFolder;
  std::optional<std::string> browserFolder;          // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  std::vector<RuntimeRegistration> registrations;    // in the order of registrationRoots()
  std::function<bool(const fs::path&)> fileExists;
};
std::optional<RuntimeChoice> chooseRuntime(const RuntimeSearch& search);

// The search on this machine and its choice; nullopt when no runtime is there.
RuntimeSearch machineRuntimeSearch();
std::optional<RuntimeChoice> findRuntime();

std::string describe(const RuntimeChoice& choice);

}  // namespace tavrix::platform::win32::webview2
