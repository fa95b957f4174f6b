#pragma once
// Windows, per-thread message queues and timers, shaped like user32.
// Each thread that creates a window or calls getMessage owns one message queue; a window belongs to
// the thread that created it, and its window procedure runs on that thread (dispatchMessage, or
// sendMessage from another thread, which waits until the owner processes it).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace tavrix::platform {

using ThreadId = std::uint32_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmSize = 0x0005;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmCopydata = 0x004A;
inline constexpr std::uint32_t kWmNcdestroy = 0x0082;
inline constexpr std::uint32_t kWmNclbuttondown = 0x00A1;
inline constexpr std::uint32_t kWmNclbuttondblclk = 0x00A3;
inline constexpr std::uint32_t kWmSyscommand = 0x0112;
inline constexpr std::uint32_t kWmGeticon = 0x007F;
inline constexpr std::uint32_t kWmSeticon = 0x0080;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmApp = 0x8000;
inline constexpr WParam kScMinimize = 0xF020;
inline constexpr WParam kScClose = 0xF060;
inline constexpr WParam kScRestore = 0xF120;
inline constexpr WParam kHtclose = 20;

// WM_SETICON / WM_GETICON's wParam.
inline constexpr WParam kIconSmall = 0;
inline constexpr WParam kIconBig = 1;

// DwmSetWindowAttribute attributes the client sets (each a 4-byte value).
inline constexpr std::uint32_t kDwmaUseImmersiveDarkMode = 20;
inline constexpr std::uint32_t kDwmaCaptionColor = 35;
inline constexpr std::uint32_t kDwmaTextColor = 36;

inline constexpr int kSwHide = 0;
inline constexpr int kSwShownormal = 1;
inline constexpr int kSwShowminimized = 2;
inline constexpr int kSwShow = 5;
inline constexpr int kSwMinimize = 6;
inline constexpr int kSwMaximize = 3;
inline constexpr int kSwShownoactivate = 4;
inline constexpr int kSwShowminnoactive = 7;
inline constexpr int kSwShowna = 8;
inline constexpr int kSwRestore = 9;

// setWindowPos: the Z-order positions and flags the client uses.
inline constexpr Hwnd kHwndTop = 0;
inline constexpr Hwnd kHwndTopmost = static_cast<Hwnd>(-1);
inline constexpr Hwnd kHwndNotopmost = static_cast<Hwnd>(-2);
inline constexpr std::uint32_t kSwpNosize = 0x0001;
inline constexpr std::uint32_t kSwpNomove = 0x0002;
inline constexpr std::uint32_t kSwpNozorder = 0x0004;
inline constexpr std::uint32_t kSwpNoactivate = 0x0010;
inline constexpr std::uint32_t kSwpShowwindow = 0x0040;
inline constexpr std::uint32_t kSwpAsyncwindowpos = 0x4000;

// redrawWindow flags.
inline constexpr std::uint32_t kRdwInvalidate = 0x0001;
inline constexpr std::uint32_t kRdwErase = 0x0004;
inline constexpr std::uint32_t kRdwAllchildren = 0x0080;

// getSystemMetrics indices.
inline constexpr int kSmCxscreen = 0;
inline constexpr int kSmCyscreen = 1;

// allowSetForegroundWindow: every process may set the foreground window.
inline constexpr std::uint32_t kAsfwAny = static_cast<std::uint32_t>(-1);

struct Msg {
  Hwnd hwnd = 0;
  std::uint32_t message = 0;
  WParam wParam = 0;
  LParam lParam = 0;
};

// The record WM_COPYDATA's lParam points to, laid out as COPYDATASTRUCT.
struct CopyData {
  std::uintptr_t tag = 0;  // dwData
  std::uint32_t size = 0;  // cbData, in bytes
  const void* data = nullptr;
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// A window procedure passes every message it does not handle to defWindowProc and returns its
// result (on Windows, answering 0 to everything breaks painting, sizing and hit-testing).
using WindowProc = std::function<LResult(Hwnd, std::uint32_t, WParam, LParam)>;

// Calls the default behaviour for a message (kWmClose destroys the window, and so on).
LResult defWindowProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);

// Window styles (CreateWindowExW's style and extended style, Windows' values).
inline constexpr std::uint32_t kWsOverlappedWindow = 0x00CF0000;
inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;   // no taskbar button
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000;   // never becomes the foreground window
struct WindowStyles {
  std::uint32_t style = kWsOverlappedWindow;
  std::uint32_t exStyle = 0;
};

// A top-level window of the calling thread; 0 on failure. The window starts hidden.
Hwnd createWindow(std::string_view className, std::string_view title, WindowProc proc, int x, int y, int width,
                  int height, WindowStyles styles = {});
bool destroyWindow(Hwnd hwnd);
bool isWindow(Hwnd hwnd);
// Finds a top-level window by class and title (an empty string matches any); 0 when none.
Hwnd findWindow(std::string_view className, std::string_view title);
ThreadId windowThreadId(Hwnd hwnd);
// EnumWindows: the top-level windows of every process, this one's included.
std::vector<Hwnd> enumTopLevelWindows();
// GetWindowTextW: the title, cut to fewer than maxUnits UTF-16 units (the buffer keeps one for the
// terminator, and a character is never split); empty when the window does not exist.
std::string windowText(Hwnd hwnd, std::size_t maxUnits);
// GetWindowThreadProcessId's process id; 0 when the window does not exist.
std::uint32_t windowProcessId(Hwnd hwnd);
// IsHungAppWindow: the window's thread has stopped taking its messages.
bool isHungAppWindow(Hwnd hwnd);

ThreadId currentThreadId();
// Blocks for the next message of the calling thread's queue (posted messages, then due timers).
// Returns 0 for kWmQuit, -1 on failure, otherwise a positive value.
int getMessage(Msg& msg);
// As getMessage, but gives up after timeoutMs: nullopt when no message arrived in time.
std::optional<int> getMessageTimeout(Msg& msg, std::uint32_t timeoutMs);
// PeekMessage: takes (remove = true) or copies the next message without waiting; false when none.
// Messages sent from other threads are processed first, as getMessage does.
bool peekMessage(Msg& msg, bool remove);
// hwnd 0 posts a thread message to the calling thread, as PostMessage does.
bool postMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);
bool postThreadMessage(ThreadId thread, std::uint32_t message, WParam wParam, LParam lParam);
void postQuitMessage(int exitCode);
// Runs the window procedure on the window's thread and returns its result.
LResult sendMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);
// As sendMessage with a time limit; nullopt when it timed out or the window does not exist.
// Windows of other processes are reached too (findWindow finds them).
std::optional<LResult> sendMessageTimeout(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam,
                                          std::uint32_t timeoutMs);
bool translateMessage(const Msg& msg);
LResult dispatchMessage(const Msg& msg);

// Timers post kWmTimer (wParam = id) to the window's thread; with a callback, dispatchMessage
// calls it instead of the window procedure.
using TimerProc = std::function<void(Hwnd, std::uintptr_t id)>;
std::uintptr_t setTimer(Hwnd hwnd, std::uintptr_t id, std::uint32_t elapseMs, TimerProc proc = nullptr);
bool killTimer(Hwnd hwnd, std::uintptr_t id);

bool showWindow(Hwnd hwnd, int command);
bool isWindowVisible(Hwnd hwnd);
bool isIconic(Hwnd hwnd);
bool getClientRect(Hwnd hwnd, Rect& rect);
bool moveWindow(Hwnd hwnd, int x, int y, int width, int height);
bool setForegroundWindow(Hwnd hwnd);
Hwnd foregroundWindow();
bool setWindowTopmost(Hwnd hwnd, bool topmost);
// SetWindowPos: insertAfter is a window or kHwndTop/kHwndTopmost/kHwndNotopmost.
bool setWindowPos(Hwnd hwnd, Hwnd insertAfter, int x, int y, int width, int height, std::uint32_t flags);
bool bringWindowToTop(Hwnd hwnd);
// AllowSetForegroundWindow: lets the process (kAsfwAny: every process) take the foreground.
bool allowSetForegroundWindow(std::uint32_t processId);
bool redrawWindow(Hwnd hwnd, std::uint32_t flags);
int getSystemMetrics(int index);  // 0 = screen width, 1 = screen height

// DwmSetWindowAttribute with a 4-byte value; false when the system refused it (older Windows
// versions do not know the caption colours).
bool setWindowAttribute(Hwnd hwnd, std::uint32_t attribute, std::uint32_t value);
// CreateSolidBrush of a Windows colour (0x00BBGGRR); 0 on failure. The brush lives as long as the process.
Handle createSolidBrush(std::uint32_t colorRef);
// SetClassLongPtrW(GCLP_HBRBACKGROUND): the background brush of the window's class.
bool setClassBackgroundBrush(Hwnd hwnd, Handle brush);
// LoadIconW of this program's icon resource; 0 when the program has none with this id.
Handle loadProgramIcon(int resourceId);
// LoadImageW(IMAGE_ICON, LR_LOADFROMFILE) at size x size; 0 when the file is missing or no icon.
Handle loadIconFromFile(const std::filesystem::path& path, int size);

}  // namespace tavrix::platform
