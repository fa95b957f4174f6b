// Windows, per-thread message queues and timers through user32: platform/window.h on real Windows.
#include "platform/win32/win32_internal.h"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/window.h"

#ifdef _MSC_VER
#pragma comment(lib, "user32.lib")
#endif

namespace tavrix::platform {

using win32::narrow;
using win32::widen;

// A window's procedure (a std::function) lives on the heap, its address in GWLP_USERDATA, from
// WM_NCCREATE until WM_NCDESTROY. The window takes it over at WM_NCCREATE; until then createWindow
// owns it, so a creation that fails later (WM_CREATE answered -1) frees it once, in WM_NCDESTROY.
// No C++ exception may unwind through user32: a failure of a procedure or timer callback is caught
// in the trampoline and re-thrown by the dispatchMessage or sendMessage call that led to it, or
// logged when user32 itself called the procedure.

namespace {

// First failure caught during the innermost withProcFailures call. It is per thread because a
// window procedure runs on the thread that owns the window.
thread_local std::exception_ptr pendingProcFailure;
thread_local int procCallDepth = 0;  // dispatchMessage/sendMessage calls in progress on this thread

// Call this from inside a catch block: both std::current_exception and the bare throw need an
// exception being handled. Within a collecting call the first failure wins and later ones are
// dropped without a log entry.
void keepProcFailure(UINT message) {
  if (procCallDepth > 0) {
    if (!pendingProcFailure) pendingProcFailure = std::current_exception();
    return;
  }
  try {
    // Re-throws the current exception just to sort it by type, and catches it again right here so
    // that it cannot reach user32.
    throw;
  } catch (const std::exception& e) {
    logf("window procedure failed on message 0x%x: %s", message, e.what());
  } catch (...) {
    logf("window procedure failed on message 0x%x: unknown exception", message);
  }
}

// Runs call() with procedure failures collected, then re-throws the first one.
template <class Call>
auto withProcFailures(Call call) {
  ++procCallDepth;
  // Calls nest when a procedure itself sends a message, so the outer call's failure is set aside.
  // Say dispatchMessage runs a procedure whose sendMessage fails: the inner call re-throws into
  // that procedure, which may handle it. If it doesn't, the trampoline collects the failure again
  // for the outer dispatchMessage.
  std::exception_ptr outer = std::exchange(pendingProcFailure, nullptr);
  // call() must not throw itself, or the depth and the outer failure would not be restored. The
  // callers here pass bare user32 calls, whose callbacks catch in the trampolines.
  auto result = call();
  std::exception_ptr failure = std::exchange(pendingProcFailure, outer);
  --procCallDepth;
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Timer ids are unique only within a window, so the window is part of the key. Thread timers have
// a null hwnd.
struct TimerKey {
  HWND hwnd;
  UINT_PTR id;
  bool operator<(const TimerKey& other) const {
    return hwnd != other.hwnd ? hwnd < other.hwnd : id < other.id;
  }
};

// Guards the map below. It is not recursive, so no callback may run and forgetTimersOf may not be
// called while it is held.
std::mutex timerProcsMu;
std::map<TimerKey, TimerProc>& timerProcs() {
  // Never freed, so the map still works if a window is destroyed or a timer is killed during
  // static destruction.
  static auto* procs = new std::map<TimerKey, TimerProc>;
  return *procs;
}

void forgetTimersOf(HWND hwnd) {
  std::lock_guard lock(timerProcsMu);
  std::erase_if(timerProcs(), [&](const auto& entry) { return entry.first.hwnd == hwnd; });
}

// The procedure on its way from createWindow to the new window; the window takes it (proc becomes
// nullptr) at WM_NCCREATE.
struct ProcHandOver {
  // Non-null means createWindow still has to delete it.
  WindowProc* proc = nullptr;
};

LRESULT CALLBACK windowTrampoline(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    // Creation stays with Windows: the portable procedures never see WM_NCCREATE.
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    // Points into createWindow's stack frame, which is still live because CreateWindowExW sends
    // WM_NCCREATE before it returns.
    auto* handOver = static_cast<ProcHandOver*>(create->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(std::exchange(handOver->proc, nullptr)));
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto* proc = reinterpret_cast<WindowProc*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Stays 0 when the procedure throws, so 0 is what Windows gets as the answer to that message.
  LRESULT result = 0;
  // The pointer is null for messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO. An
  // empty std::function also falls back to the default handling.
  if (proc == nullptr || !*proc) {
    result = ::DefWindowProcW(hwnd, message, wParam, lParam);
  } else {
    try {
      result = (*proc)(reinterpret_cast<Hwnd>(hwnd), message, wParam, lParam);
    } catch (...) {
      keepProcFailure(message);
    }
  }
  // Comes after the call above so that the procedure still sees WM_NCDESTROY, its window's last
  // message. The slot is cleared before the delete, so a later lookup finds null instead of a
  // freed procedure.
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    delete proc;
    forgetTimersOf(hwnd);
  }
  return result;
}

void CALLBACK timerTrampoline(HWND hwnd, UINT, UINT_PTR id, DWORD) {
  // The callback is copied under the lock and run after it is released, so it may call setTimer or
  // killTimer, even for its own timer, without deadlock.
  TimerProc proc;
  {
    std::lock_guard lock(timerProcsMu);
    auto it = timerProcs().find(TimerKey{hwnd, id});
    if (it != timerProcs().end()) proc = it->second;
  }
  // A WM_TIMER already queued when killTimer erased the entry ends here.
  if (!proc) return;
  try {
    proc(reinterpret_cast<Hwnd>(hwnd), id);
  } catch (...) {
    keepProcFailure(WM_TIMER);
  }
}

// One window class per class name, all served by the trampoline.
bool ensureWindowClass(const std::wstring& className) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowTrampoline;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = className.c_str();
  // Every createWindow call registers again, so an already registered class counts as success.
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND nativeWindow(Hwnd hwnd) { return reinterpret_cast<HWND>(hwnd); }

// The time and cursor position of the native message are dropped, and toNative leaves them zero.
Msg fromNative(const MSG& m) {
  return Msg{reinterpret_cast<Hwnd>(m.hwnd), m.message, static_cast<WParam>(m.wParam),
             static_cast<LParam>(m.lParam)};
}

MSG toNative(const Msg& msg) {
  MSG m{};
  m.hwnd = nativeWindow(msg.hwnd);
  m.message = msg.message;
  m.wParam = static_cast<WPARAM>(msg.wParam);
  m.lParam = static_cast<LPARAM>(msg.lParam);
  return m;
}

// FindWindowW takes null as "match anything", while an empty title would match only untitled
// windows. The pointer borrows from text, which must outlive its use.
const wchar_t* nullIfEmpty(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

LResult defWindowProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  return ::DefWindowProcW(nativeWindow(hwnd), message, wParam, lParam);
}

Hwnd createWindow(std::string_view className, std::string_view title, WindowProc proc, int x, int y, int width,
                  int height, WindowStyles styles) {
  const std::wstring wclass = widen(className);
  if (wclass.empty() || !ensureWindowClass(wclass)) return 0;
  ProcHandOver handOver{new WindowProc(std::move(proc))};
  HWND hwnd = ::CreateWindowExW(styles.exStyle, wclass.c_str(), widen(title).c_str(), styles.style, x, y, width,
                                height, nullptr, nullptr, ::GetModuleHandleW(nullptr), &handOver);
  delete handOver.proc;  // still here only when the window never took it (no WM_NCCREATE)
  return reinterpret_cast<Hwnd>(hwnd);
}

bool destroyWindow(Hwnd hwnd) {
  // WM_DESTROY and WM_NCDESTROY are handled before DestroyWindow returns, so a failure re-thrown
  // here can arrive when the window is already gone.
  return withProcFailures([&] { return ::DestroyWindow(nativeWindow(hwnd)) != FALSE; });
}

bool isWindow(Hwnd hwnd) { return hwnd != 0 && ::IsWindow(nativeWindow(hwnd)) != FALSE; }

Hwnd findWindow(std::string_view className, std::string_view title) {
  const std::wstring wclass = widen(className);
  const std::wstring wtitle = widen(title);
  return reinterpret_cast<Hwnd>(::FindWindowW(nullIfEmpty(wclass), nullIfEmpty(wtitle)));
}

ThreadId windowThreadId(Hwnd hwnd) { return ::GetWindowThreadProcessId(nativeWindow(hwnd), nullptr); }

std::vector<Hwnd> enumTopLevelWindows() {
  std::vector<Hwnd> windows;
  ::EnumWindows(
      [](HWND hwnd, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<Hwnd>*>(list)->push_back(reinterpret_cast<Hwnd>(hwnd));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// maxUnits counts UTF-16 units including the terminator: with 5, "Hello" comes back as "Hell". An
// empty title and a failed call both give an empty string.
std::string windowText(Hwnd hwnd, std::size_t maxUnits) {
  if (maxUnits == 0) return {};
  std::wstring buffer(maxUnits, L'\0');
  const int length = ::GetWindowTextW(nativeWindow(hwnd), buffer.data(), static_cast<int>(maxUnits));
  if (length <= 0) return {};
  buffer.resize(static_cast<std::size_t>(length));
  // A title cut by the buffer may end in half a surrogate pair.
  if (!buffer.empty() && buffer.back() >= 0xD800 && buffer.back() <= 0xDBFF) buffer.pop_back();
  return narrow(buffer);
}

std::uint32_t windowProcessId(Hwnd hwnd) {
  DWORD pid = 0;
  return ::GetWindowThreadProcessId(nativeWindow(hwnd), &pid) != 0 ? pid : 0;
}

bool isHungAppWindow(Hwnd hwnd) { return ::IsHungAppWindow(nativeWindow(hwnd)) != FALSE; }

ThreadId currentThreadId() { return ::GetCurrentThreadId(); }

// Returns above 0 for a message, 0 for WM_QUIT and -1 on error, so a loop must test for > 0 rather
// than for non-zero. msg is overwritten in all three cases.
int getMessage(Msg& msg) {
  MSG m{};
  const BOOL ret = ::GetMessageW(&m, nullptr, 0, 0);
  msg = fromNative(m);
  return ret;
}

// Answers like getMessage, plus nullopt when time runs out. The queue is checked before the clock,
// so a timeout of 0 still takes a waiting message.
std::optional<int> getMessageTimeout(Msg& msg, std::uint32_t timeoutMs) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  for (;;) {
    MSG m{};
    if (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      msg = fromNative(m);
      // PeekMessageW reports WM_QUIT like any other message, so it is mapped to getMessage's 0
      // here.
      return m.message == WM_QUIT ? 0 : 1;
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return std::nullopt;
    // The wait may end for a message sent from another thread, which PeekMessageW handles without
    // returning anything. The loop then waits for the rest: woken after 30 of 100 ms, it waits
    // about 70 more. MWMO_INPUTAVAILABLE also wakes it for input an earlier peek saw but left in
    // the queue.
    const DWORD waited = ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                                       MWMO_INPUTAVAILABLE);
    if (waited == WAIT_FAILED) return -1;
  }
}

// WM_QUIT gives true here, so the caller must check for it. msg is untouched when the queue is
// empty.
bool peekMessage(Msg& msg, bool remove) {
  MSG m{};
  if (!::PeekMessageW(&m, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE)) return false;
  msg = fromNative(m);
  return true;
}

bool postMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  return ::PostMessageW(nativeWindow(hwnd), message, wParam, lParam) != FALSE;
}

// These messages carry no window, so dispatchMessage reaches no procedure; the receiving loop must
// handle them itself. The call fails if the thread has no message queue yet.
bool postThreadMessage(ThreadId thread, std::uint32_t message, WParam wParam, LParam lParam) {
  return ::PostThreadMessageW(thread, message, wParam, lParam) != FALSE;
}

void postQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

// For a window of another thread the procedure runs there, with that thread's own failure state,
// so its exception is not re-thrown here.
LResult sendMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  return withProcFailures([&] { return ::SendMessageW(nativeWindow(hwnd), message, wParam, lParam); });
}

std::optional<LResult> sendMessageTimeout(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam,
                                          std::uint32_t timeoutMs) {
  DWORD_PTR result = 0;
  const LRESULT sent = withProcFailures([&] {
    return ::SendMessageTimeoutW(nativeWindow(hwnd), message, wParam, lParam, SMTO_NORMAL, timeoutMs, &result);
  });
  // 0 means a timeout or a failed send. The procedure's own answer is in result, so an answer of 0
  // stays distinct from nullopt.
  if (sent == 0) return std::nullopt;
  return static_cast<LResult>(result);
}

bool translateMessage(const Msg& msg) {
  const MSG m = toNative(msg);
  return ::TranslateMessage(&m) != FALSE;
}

// For a timer with a callback, WM_TIMER's lParam holds timerTrampoline's address and user32 calls
// it from here, so the message must be passed on unchanged.
LResult dispatchMessage(const Msg& msg) {
  const MSG m = toNative(msg);
  return withProcFailures([&] { return ::DispatchMessageW(&m); });
}

std::uintptr_t setTimer(Hwnd hwnd, std::uintptr_t id, std::uint32_t elapseMs, TimerProc proc) {
  // Held over both SetTimer and the map update, to keep the two in step for other threads.
  std::lock_guard lock(timerProcsMu);
  const UINT_PTR made = ::SetTimer(nativeWindow(hwnd), id, elapseMs, proc ? timerTrampoline : nullptr);
  if (made == 0) return 0;
  // A window timer keeps its id; a thread timer gets a new one from SetTimer.
  const TimerKey key{nativeWindow(hwnd), hwnd != 0 ? id : made};
  // Setting a timer again replaces its callback. Without one, the old entry must go, and WM_TIMER
  // reaches the window procedure instead.
  if (proc) {
    timerProcs()[key] = std::move(proc);
  } else {
    timerProcs().erase(key);
  }
  // For a thread timer this is the id to give killTimer: if setTimer(0, 5, ...) returns 31, the
  // entry is under 31. For a window timer, killTimer takes the id passed in.
  return made;
}

bool killTimer(Hwnd hwnd, std::uintptr_t id) {
  std::lock_guard lock(timerProcsMu);
  timerProcs().erase(TimerKey{nativeWindow(hwnd), id});
  return ::KillTimer(nativeWindow(hwnd), id) != FALSE;
}

bool showWindow(Hwnd hwnd, int command) {
  // ShowWindow tells whether the window was visible before, not whether the call succeeded.
  return withProcFailures([&] { return ::ShowWindow(nativeWindow(hwnd), command) != FALSE; });
}

bool isWindowVisible(Hwnd hwnd) { return ::IsWindowVisible(nativeWindow(hwnd)) != FALSE; }

bool isIconic(Hwnd hwnd) { return ::IsIconic(nativeWindow(hwnd)) != FALSE; }

// Client coordinates, so left and top are 0 and right and bottom are the size. rect is unchanged
// on failure.
bool getClientRect(Hwnd hwnd, Rect& rect) {
  RECT r{};
  if (!::GetClientRect(nativeWindow(hwnd), &r)) return false;
  rect = Rect{r.left, r.top, r.right, r.bottom};
  return true;
}

bool moveWindow(Hwnd hwnd, int x, int y, int width, int height) {
  return withProcFailures([&] { return ::MoveWindow(nativeWindow(hwnd), x, y, width, height, TRUE) != FALSE; });
}

bool setForegroundWindow(Hwnd hwnd) { return ::SetForegroundWindow(nativeWindow(hwnd)) != FALSE; }

Hwnd foregroundWindow() { return reinterpret_cast<Hwnd>(::GetForegroundWindow()); }

bool setWindowTopmost(Hwnd hwnd, bool topmost) {
  // The zeros are ignored because of the no-move and no-size flags; only the stacking order
  // changes, without activating the window.
  return setWindowPos(hwnd, topmost ? kHwndTopmost : kHwndNotopmost, 0, 0, 0, 0,
                      kSwpNomove | kSwpNosize | kSwpNoactivate);
}

bool setWindowPos(Hwnd hwnd, Hwnd insertAfter, int x, int y, int width, int height, std::uint32_t flags) {
  return withProcFailures([&] {
    return ::SetWindowPos(nativeWindow(hwnd), nativeWindow(insertAfter), x, y, width, height, flags) != FALSE;
  });
}

bool bringWindowToTop(Hwnd hwnd) {
  return withProcFailures([&] { return ::BringWindowToTop(nativeWindow(hwnd)) != FALSE; });
}

bool allowSetForegroundWindow(std::uint32_t processId) { return ::AllowSetForegroundWindow(processId) != FALSE; }

bool redrawWindow(Hwnd hwnd, std::uint32_t flags) {
  return withProcFailures([&] { return ::RedrawWindow(nativeWindow(hwnd), nullptr, nullptr, flags) != FALSE; });
}

int getSystemMetrics(int index) { return ::GetSystemMetrics(index); }

bool setWindowAttribute(Hwnd hwnd, std::uint32_t attribute, std::uint32_t value) {
  using SetAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  // Looked up at run time and once per process; where the function can't be found, the result is
  // false.
  static const auto setAttribute = win32::systemFunction<SetAttributeFn>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (setAttribute == nullptr) return false;
  // The attribute is passed by address and size, so this fits attributes that take a four-byte
  // value.
  const DWORD data = value;
  return SUCCEEDED(setAttribute(nativeWindow(hwnd), attribute, &data, sizeof(data)));
}

Handle createSolidBrush(std::uint32_t colorRef) { return reinterpret_cast<Handle>(::CreateSolidBrush(colorRef)); }

bool setClassBackgroundBrush(Hwnd hwnd, Handle brush) {
  // SetClassLongPtrW answers the previous value, which may be 0: only the error code tells.
  ::SetLastError(ERROR_SUCCESS);
  // Changes the class, not just this window: other windows created with the same class name erase
  // with the new brush too.
  const ULONG_PTR previous = ::SetClassLongPtrW(nativeWindow(hwnd), GCLP_HBRBACKGROUND, static_cast<LONG_PTR>(brush));
  return previous != 0 || ::GetLastError() == ERROR_SUCCESS;
}

// LoadIconW gives a shared icon, which the caller must not destroy.
Handle loadProgramIcon(int resourceId) {
  return reinterpret_cast<Handle>(::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resourceId)));
}

// Unlike loadProgramIcon, this loads an unshared icon that belongs to the caller.
Handle loadIconFromFile(const std::filesystem::path& path, int size) {
  return reinterpret_cast<Handle>(::LoadImageW(nullptr, path.wstring().c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
}

}  // namespace tavrix::platform

// The broker reads WM_COPYDATA's lParam as a CopyData record.
static_assert(sizeof(tavrix::platform::CopyData) == sizeof(COPYDATASTRUCT));
// Equal sizes alone would not reveal fields in another order. In a 64-bit build cbData is at
// offset 8 and, after four bytes of padding, lpData at 16.
static_assert(offsetof(tavrix::platform::CopyData, size) == offsetof(COPYDATASTRUCT, cbData));
static_assert(offsetof(tavrix::platform::CopyData, data) == offsetof(COPYDATASTRUCT, lpData));
