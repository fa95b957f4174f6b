#pragma once
// The simulated window manager, seen from tests: which windows exist, their state, and what was
// done to them. Windows live in this process only (they are not part of the state file).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace tavrix::sim {

struct WindowSnapshot {
  platform::Hwnd hwnd = 0;
  std::string className;
  std::string title;
  platform::ThreadId thread = 0;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool topmost = false;
  platform::Rect rect;  // position and size on the screen
  // What was done to the window, oldest first, one text per call:
  //   "ShowWindow 9", "SetWindowPos -1 0 0 0 0 0x4043", "BringWindowToTop", "SetForegroundWindow",
  //   "RedrawWindow 0x85", "MoveWindow 450 210 1020 660"
  std::vector<std::string> events;
  std::uint32_t style = 0;    // as created
  std::uint32_t exStyle = 0;
};

// Every window that exists now, in creation order.
std::vector<WindowSnapshot> windows();
std::optional<WindowSnapshot> window(platform::Hwnd hwnd);
// How many events of exactly this text the window has recorded (0 when it does not exist).
int countWindowEvents(platform::Hwnd hwnd, const std::string& event);

// The primary screen's size (getSystemMetrics 0 and 1); 1920x1080 unless a test changes it.
void setScreenSize(int width, int height);
// The process ids given to allowSetForegroundWindow, oldest first.
std::vector<std::uint32_t> allowSetForegroundCalls();

}  // namespace tavrix::sim
