#pragma once
// Finding the WebView2 runtime the way Microsoft's loader (WebView2Loader.dll) does, without it:
//  1. WebView2Loader.dll next to the program: the loader itself is used.
//  2. A runtime folder given directly (a fixed-version runtime): WEBVIEW2_BROWSER_EXECUTABLE_FOLDER,
//     else the policy BrowserExecutableFolder (below); relative to the program's folder when not
//     absolute. Nothing else is tried then.
//  3. An installed runtime, channel by channel: the WebView2 Runtime, then the Beta, Dev and
//     Canary channels of Edge (in the reverse order when WEBVIEW2_RELEASE_CHANNEL_PREFERENCE or the
//     policy ReleaseChannelPreference is "1"), each machine-wide first, then for the user. A
//     channel's EdgeUpdate registration under HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate or
//     HKCU\Software\Microsoft\EdgeUpdate names the folder of its installed version in
//     ClientState\{channel id} "EBWebView", used as it is (Clients\{id} "pv" may already name a
//     newer version that is not in place yet).
// Policies: HKLM, then HKCU, Software\Policies\Microsoft\Edge\WebView2\<policy>, value named by
// the program's file name ("Tavrix.exe") or "*" for every program.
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
// EdgeUpdate client ids of the channels, most stable first.
inline constexpr std::string_view kChannelClientIds[] = {
    kRuntimeClientId,                          // WebView2 Runtime
    "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",  // Beta
    "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",  // Dev
    "{65C35B14-6C1D-4122-AC46-7148CC9D6497}",  // Canary
};
inline constexpr std::string_view kBrowserFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr std::string_view kChannelPreferenceVariable = "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE";
inline constexpr std::string_view kPolicyKey = "Software\\Policies\\Microsoft\\Edge\\WebView2";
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

// One channel's registration as read: its "EBWebView" value ("" when missing).
struct RuntimeRegistration {
  std::string location;
};

// The runtime folder a registration names: the location itself (a trailing separator dropped);
// nullopt when it is missing or relative.
std::optional<fs::path> registeredFolder(const RuntimeRegistration& registration);
// The channel ids in search order; reversed when preview channels come first.
std::vector<std::string_view> channelSearchOrder(bool previewChannelsFirst);
// Whether a channel preference ("1": preview channels first) asks for the reverse order.
bool prefersPreviewChannels(std::string_view preference);
// <runtime folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
fs::path runtimeDll(const fs::path& runtimeFolder);
// A runtime folder given by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, made absolute.
fs::path givenRuntimeFolder(std::string_view given, const fs::path& programFolder);

// Everything the choice depends on, so that it can be made without the machine's state.
struct RuntimeSearch {
  fs::path programFolder;
  std::optional<std::string> browserFolder;        // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  std::optional<std::string> policyBrowserFolder;  // the BrowserExecutableFolder policy for this program
  // In search order: channel by channel (channelSearchOrder), each in the order of registrationRoots().
  std::vector<RuntimeRegistration> registrations;
  std::function<bool(const fs::path&)> fileExists;
};
std::optional<RuntimeChoice> chooseRuntime(const RuntimeSearch& search);

// The search on this machine and its choice; nullopt when no runtime is there.
RuntimeSearch machineRuntimeSearch();
std::optional<RuntimeChoice> findRuntime();

std::string describe(const RuntimeChoice& choice);

}  // namespace tavrix::platform::win32::webview2
