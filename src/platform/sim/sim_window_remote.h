#pragma once
// Windows of other processes of the simulated host: every process publishes its windows in the
// state folder ("windows/<pid>.json") and answers messages sent to them over a local socket of its
// own, so findWindow, sendMessage and postMessage reach across processes as they do on Windows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace tavrix::sim::detail {

// A handle of another process's window carries that process's id in its upper half.
bool isRemoteHandle(platform::Hwnd hwnd);
std::uint32_t remoteProcessId(platform::Hwnd hwnd);

// Rewrites this process's list of windows (class, title, handle) for the other processes.
struct PublishedWindow {
  platform::Hwnd hwnd = 0;
  std::string className;
  std::string title;
  bool visible = false;
};
void publishWindows(const std::vector<PublishedWindow>& windows);

// The first window of another live process with this class and title (empty matches any); 0 when none.
platform::Hwnd findRemoteWindow(std::string_view className, std::string_view title);
bool remoteWindowExists(platform::Hwnd hwnd);
// The windows of the other live processes, as they published them (handles as this process uses them).
std::vector<PublishedWindow> remoteWindows();
std::optional<PublishedWindow> remoteWindow(platform::Hwnd hwnd);
// ShowWindow on another process's window: applied by its owner, which publishes the new state.
bool showRemote(platform::Hwnd hwnd, int command);
// Runs the message on the owner's side; WM_COPYDATA's record travels with it. nullopt when the
// owner did not answer before the deadline (or is gone).
std::optional<platform::LResult> sendRemote(platform::Hwnd hwnd, std::uint32_t message, platform::WParam wParam,
                                            platform::LParam lParam, std::optional<std::uint32_t> timeoutMs);
bool postRemote(platform::Hwnd hwnd, std::uint32_t message, platform::WParam wParam, platform::LParam lParam);
// The owner process is stopped (frozen): its windows count as hung.
bool remoteProcessStopped(std::uint32_t pid);

}  // namespace tavrix::sim::detail
