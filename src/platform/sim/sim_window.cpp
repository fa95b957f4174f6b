// Windows and message queues on the simulated host, modelled on user32:
// - every thread that touches the window system gets a queue (created on first use, retired with
//   the thread; its windows go with it);
// - getMessage first runs messages sent from other threads, then returns posted messages, then
//   the quit request of postQuitMessage, then due timers;
// - sendMessage to a window of another thread queues the call on the owner and waits, running
//   calls sent to the waiting thread meanwhile (so two threads sending to each other cannot
//   deadlock); an exception thrown by the procedure reaches the sender, as a direct call would;
// - window state (visibility, minimised, size, Z order, foreground) is a record the shell's code
//   changes and tests read through sim_window_host.h.
// One mutex guards the whole model; every queue has its own condition variable.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_window_host.h"
#include "platform/sim/sim_window_remote.h"
#include "platform/tray.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/window.h"

namespace tavrix::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTextInvalidWindow = "Invalid window handle.";
constexpr const char* kTextInvalidThread = "The thread identifier is invalid.";
constexpr const char* kTextTimeout = "This operation returned because the timeout period expired.";
constexpr const char* kTextOtherThreadWindow = "Access is denied.";  // DestroyWindow/SetTimer from a foreign thread

// SetTimer never fires faster than this (USER_TIMER_MINIMUM).
constexpr std::uint32_t kTimerMinimumMs = 10;
// Window handles look like Windows' (small, even, non-zero).
constexpr Hwnd kFirstHandle = 0x10010;
// Handles run 0x10010, 0x10020 and so on and are not given out again after a window is destroyed,
// so an old handle does not come to mean a newer window.
constexpr Hwnd kHandleStep = 0x10;
// Thread timers (no window) get ids from here, like SetTimer(NULL, ...).
constexpr std::uintptr_t kFirstThreadTimerId = 0x7F00;

struct ThreadQueue;

// A call queued on the owner thread by sendMessage from another thread.
struct SentCall {
  Hwnd hwnd = 0;
  std::uint32_t message = 0;
  WParam wParam = 0;
  LParam lParam = 0;
  std::shared_ptr<ThreadQueue> sender;  // woken when the call is done
  // Set under the model's mutex. The sender waits for this flag and not just for a wake-up, since
  // its condition variable also fires for posts, timers and other calls.
  bool done = false;
  bool abandoned = false;  // the sender stopped waiting (timeout)
  LResult result = 0;
  // What the window procedure threw, carried over to be rethrown on the sender's thread; null when
  // it returned normally.
  std::exception_ptr error;
};

// A timer is known by the pair of window and id, and window 0 marks a thread timer. Without a proc
// its WM_TIMER goes to the window procedure.
struct Timer {
  Hwnd hwnd = 0;
  std::uintptr_t id = 0;
  Clock::duration period{};
  Clock::time_point due{};
  TimerProc proc;
};

// Guarded by the model's mutex like everything else here. It is held by shared pointer because a
// waiting thread or an unfinished SentCall may still need its condition variable after the queue
// has left the map.
struct ThreadQueue {
  ThreadId thread = 0;
  std::condition_variable wake;
  std::deque<Msg> posted;
  std::deque<std::shared_ptr<SentCall>> sent;
  std::vector<Timer> timers;
  // A flag and not a posted message, so messages posted before or after postQuitMessage still come
  // out ahead of the quit.
  bool quitRequested = false;
  int quitCode = 0;
};

// The procedure is held by shared pointer so that it can be copied under the lock and called
// without it, even if the window is erased in the meantime.
struct Window {
  Hwnd hwnd = 0;
  std::string className;
  std::string title;
  ThreadId thread = 0;
  std::shared_ptr<const WindowProc> proc;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool topmost = false;
  // Set while the last two messages run. Searches and lists skip such a window, but findLocked
  // still finds it, so the procedure can go on using its own handle.
  bool destroying = false;
  Rect rect;
  // A log of the calls made on the window, as text. countWindowEvents compares whole strings, so
  // the format of each recorded event is part of what tests rely on.
  std::vector<std::string> events;
  std::map<WParam, Handle> icons;  // WM_SETICON's, by kIconSmall / kIconBig
  WindowStyles styles;
};

struct WindowSystem {
  // Not recursive. Window procedures and timer procedures call back into the functions below, so
  // they have to run with it released.
  std::mutex mu;
  std::map<Hwnd, Window> windows;  // ordered by handle = creation order
  std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> queues;
  Hwnd nextHandle = kFirstHandle;
  std::uintptr_t nextThreadTimerId = kFirstThreadTimerId;
  Hwnd foreground = 0;
  int screenWidth = 1920;
  int screenHeight = 1080;
  std::vector<std::uint32_t> allowSetForeground;
  // Starts above zero because 0 stands for "no handle" in the functions that return one.
  Handle nextGdiHandle = 0x10000;  // brushes and icons
};

WindowSystem& sys() {
  // Never destroyed: threads may still retire their queues while the process exits.
  static WindowSystem* system = new WindowSystem;
  return *system;
}

std::atomic<ThreadId> nextThreadId{0x1000};

void retireQueue(ThreadId thread);

// Retires the thread's queue and windows when the thread ends.
struct QueueOwner {
  ThreadId thread = 0;
  ~QueueOwner() {
    if (thread != 0) retireQueue(thread);
  }
};

// Drawn from the counter once per thread: 0x1000, 0x1004 and so on. Numbers are not reused, so the
// id of an ended thread does not lead to a newer thread's queue.
thread_local const ThreadId thisThreadId = nextThreadId.fetch_add(4);
// Its destructor runs as the thread ends. The id stays 0 until ownQueueLocked fills it in, so a
// thread that never had a queue has nothing to retire.
thread_local QueueOwner queueOwner;

void setError(const char* text) { sim::detail::setLastErrorText(text); }

// The pointer is good only while the lock is held: once it is released, another thread may change
// or erase the entry.
Window* findLocked(Hwnd hwnd) {
  auto& s = sys();
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? nullptr : &it->second;
}

// Gives nullptr both for a thread that never used the window system and for one that has ended.
std::shared_ptr<ThreadQueue> queueOfLocked(ThreadId thread) {
  auto& s = sys();
  auto it = s.queues.find(thread);
  return it == s.queues.end() ? nullptr : it->second;
}

// The calling thread's queue, created on first use.
std::shared_ptr<ThreadQueue> ownQueueLocked() {
  auto& s = sys();
  auto& slot = s.queues[thisThreadId];
  if (!slot) {
    slot = std::make_shared<ThreadQueue>();
    slot->thread = thisThreadId;
    // Arms the clean-up at thread end; without it the queue and the thread's windows would outlive
    // the thread.
    queueOwner.thread = thisThreadId;
  }
  return slot;
}

void recordLocked(Window& w, std::string event) { w.events.push_back(std::move(event)); }

// Ends a call in each case: procedure returned, procedure threw, window gone or thread gone. The
// sender may have given up already; then the result is dropped, and an error is logged since no
// one is left to rethrow it.
void finishCallLocked(SentCall& call, LResult result, std::exception_ptr error) {
  call.done = true;
  call.result = result;
  call.error = std::move(error);
  if (call.abandoned && call.error) {
    logf("sim: the window procedure failed on message 0x%x after its sender stopped waiting", call.message);
  }
  if (call.sender) call.sender->wake.notify_all();
}

void retireQueue(ThreadId thread) {
  auto& s = sys();
  std::lock_guard lock(s.mu);
  auto queue = queueOfLocked(thread);
  if (!queue) return;
  // Senders still waiting for this thread get the result 0; otherwise one without a timeout would
  // wait for ever.
  for (auto& call : queue->sent) finishCallLocked(*call, 0, nullptr);
  // The local shared pointer keeps the queue object alive past this point. The windows go without
  // WM_DESTROY, as their thread can no longer run a procedure.
  s.queues.erase(thread);
  // A thread's windows end with it.
  std::erase_if(s.windows, [&](const auto& entry) { return entry.second.thread == thread; });
  // The foreground window may have been one of those just erased.
  if (s.foreground != 0 && findLocked(s.foreground) == nullptr) s.foreground = 0;
}

// Call it without the model's lock: both the procedure and defWindowProc may take it. A window
// created with an empty procedure gets the default handling.
LResult callProc(const std::shared_ptr<const WindowProc>& proc, Hwnd hwnd, std::uint32_t message, WParam wParam,
                 LParam lParam) {
  if (proc && *proc) return (*proc)(hwnd, message, wParam, lParam);
  return defWindowProc(hwnd, message, wParam, lParam);
}

// Runs a call another thread sent to one of our windows. Called with the lock held; releases it
// around the window procedure.
void runSentCall(std::unique_lock<std::mutex>& lock, const std::shared_ptr<SentCall>& call) {
  const Window* target = findLocked(call->hwnd);
  // The window can be destroyed between the sender queueing the call and the owner getting to it;
  // the sender then receives 0.
  if (target == nullptr) {
    finishCallLocked(*call, 0, nullptr);
    return;
  }
  // The copy keeps the procedure alive while the lock is released, when the target pointer must no
  // longer be used.
  auto proc = target->proc;
  LResult result = 0;
  std::exception_ptr error;
  lock.unlock();
  try {
    result = callProc(proc, call->hwnd, call->message, call->wParam, call->lParam);
  } catch (...) {
    // Caught here so that the error goes to the sender and does not unwind the owner's message
    // loop, and so that the lock is taken again on both paths.
    error = std::current_exception();
  }
  lock.lock();
  finishCallLocked(*call, result, std::move(error));
}

// Runs every call waiting in our queue; returns whether there was one.
bool runSentCalls(std::unique_lock<std::mutex>& lock, ThreadQueue& queue) {
  bool ran = false;
  while (!queue.sent.empty()) {
    auto call = queue.sent.front();
    // Removed before it runs: the procedure may itself send or fetch a message and so enter this
    // loop again on the same queue, which would otherwise run the call a second time.
    queue.sent.pop_front();
    runSentCall(lock, call);
    ran = true;
  }
  return ran;
}

// Of several timers due, the one overdue longest comes first; on a tie the one set earlier wins,
// because the comparison is strict.
Timer* dueTimerLocked(ThreadQueue& queue, Clock::time_point now) {
  Timer* due = nullptr;
  for (auto& t : queue.timers) {
    if (t.due <= now && (due == nullptr || t.due < due->due)) due = &t;
  }
  return due;
}

// No value means the queue has no timers, so the caller may sleep without a wake-up time.
std::optional<Clock::time_point> nextTimerDueLocked(const ThreadQueue& queue) {
  std::optional<Clock::time_point> next;
  for (const auto& t : queue.timers) {
    if (!next || t.due < *next) next = t.due;
  }
  return next;
}

// Nothing comes only from a call that does not wait or has a deadline that passed.
enum class Taken { Message, Quit, Nothing };

// The next message of the calling thread's queue, in Windows' order. With `wait` it blocks until
// a message arrives or `deadline` passes.
Taken takeMessage(Msg& msg, bool remove, bool wait, std::optional<Clock::time_point> deadline) {
  auto& s = sys();
  std::unique_lock lock(s.mu);
  auto queue = ownQueueLocked();
  for (;;) {
    // Running the calls released the lock, so the queue is looked at afresh from the top. Sent
    // calls are not returned to the caller; they run inside this function.
    if (runSentCalls(lock, *queue)) continue;
    if (!queue->posted.empty()) {
      msg = queue->posted.front();
      if (remove) queue->posted.pop_front();
      // A WM_QUIT posted as an ordinary message ends the loop too, in its turn among the posted
      // ones.
      return msg.message == kWmQuit ? Taken::Quit : Taken::Message;
    }
    if (queue->quitRequested) {
      msg = Msg{0, kWmQuit, static_cast<WParam>(queue->quitCode), 0};
      // A peek that does not remove leaves the request standing, and the next call reports the
      // quit again.
      if (remove) queue->quitRequested = false;
      return Taken::Quit;
    }
    const auto now = Clock::now();
    if (Timer* timer = dueTimerLocked(*queue, now)) {
      msg = Msg{timer->hwnd, kWmTimer, timer->id, 0};
      // Counted from now and not from the old due time, so missed periods do not pile up: a 100 ms
      // timer due at 0 and fetched at 350 is next due at 450, with one message for the whole gap.
      // A peek without removal leaves it due.
      if (remove) timer->due = now + timer->period;
      return Taken::Message;
    }
    // Tested after all the sources, so even a timeout of 0 returns a message that is already
    // there.
    if (!wait || (deadline && now >= *deadline)) return Taken::Nothing;
    auto wakeAt = nextTimerDueLocked(*queue);
    // Sleeps until the earlier of the next timer and the deadline. With a timer due in 50 ms and
    // 20 ms left, it wakes after 20.
    if (deadline && (!wakeAt || *deadline < *wakeAt)) wakeAt = deadline;
    if (wakeAt) {
      // The reason for waking is not examined; the loop checks each source again, which also
      // covers spurious wake-ups.
      queue->wake.wait_until(lock, *wakeAt);
    } else {
      queue->wake.wait(lock);
    }
  }
}

// Posting does not wait for the receiver. The constant true lets callers return the result
// directly.
bool postToLocked(ThreadQueue& queue, Msg msg) {
  queue.posted.push_back(msg);
  queue.wake.notify_all();
  return true;
}

// Tells the other processes which windows this one has now. Called without the model's lock.
void republishWindows() {
  static std::mutex publishMu;  // one writer at a time, each with the latest list
  // Taken before the model's mutex and held until the list is out. If two threads built their
  // lists first and then queued up to publish, an older list could replace a newer one.
  std::lock_guard publishing(publishMu);
  std::vector<sim::detail::PublishedWindow> list;
  {
    std::lock_guard lock(sys().mu);
    for (const auto& [hwnd, w] : sys().windows) {
      if (!w.destroying) list.push_back({hwnd, w.className, w.title, w.visible});
    }
  }
  sim::detail::publishWindows(list);
}

// sendMessage and sendMessageTimeout: nullopt when the window does not exist or time ran out.
std::optional<LResult> sendTo(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam,
                              std::optional<Clock::time_point> deadline) {
  if (sim::detail::isRemoteHandle(hwnd)) {
    std::optional<std::uint32_t> timeoutMs;
    if (deadline) {
      // The remote call takes a time span, not a point in time. A deadline already past would give
      // a negative number, which as an unsigned value would become a very long wait, hence the
      // floor of 0.
      timeoutMs = static_cast<std::uint32_t>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count()));
    }
    auto result = sim::detail::sendRemote(hwnd, message, wParam, lParam, timeoutMs);
    if (!result) setError(deadline ? kTextTimeout : kTextInvalidWindow);
    return result;
  }
  auto& s = sys();
  std::unique_lock lock(s.mu);
  const Window* target = findLocked(hwnd);
  if (target == nullptr) {
    setError(kTextInvalidWindow);
    return std::nullopt;
  }
  // Within one thread the procedure is called directly, ahead of anything queued; the deadline
  // plays no part. Queueing the call here would leave the thread waiting for itself.
  if (target->thread == thisThreadId) {
    auto proc = target->proc;
    lock.unlock();
    return callProc(proc, hwnd, message, wParam, lParam);
  }
  auto owner = queueOfLocked(target->thread);
  if (!owner) {
    setError(kTextInvalidWindow);
    return std::nullopt;
  }
  // The sender needs a queue of its own: its condition variable is what finishCallLocked wakes,
  // and calls sent to this thread meanwhile arrive there.
  auto own = ownQueueLocked();
  auto call = std::make_shared<SentCall>(SentCall{hwnd, message, wParam, lParam, own});
  owner->sent.push_back(call);
  owner->wake.notify_all();
  while (!call->done) {
    // Serves calls from other threads while waiting. If A sends to B and B's procedure sends back
    // to A, A runs that call here, B finishes, and then A gets its answer. The loop condition is
    // read again before sleeping.
    if (runSentCalls(lock, *own)) continue;
    if (!deadline) {
      own->wake.wait(lock);
    } else if (own->wake.wait_until(lock, *deadline) == std::cv_status::timeout && !call->done) {
      // The call is not withdrawn. The owner still runs the procedure later, and the shared
      // pointer keeps the call alive until then.
      call->abandoned = true;
      setError(kTextTimeout);
      return std::nullopt;
    }
  }
  // The exception comes out of sendMessage on the sending thread, so callers have to be ready for
  // whatever the other window's procedure throws.
  if (call->error) {
    lock.unlock();
    std::rethrow_exception(call->error);
  }
  return call->result;
}

// Applies a show command to the record; returns whether the window was visible before.
bool applyShowCommandLocked(Window& w, int command) {
  const bool wasVisible = w.visible;
  switch (command) {
    case kSwHide:
      w.visible = false;
      break;
    case kSwShownormal:
    case kSwRestore:
      w.visible = true;
      // Restoring a maximised-then-minimised window brings it back maximised, as Windows does.
      if (!w.minimized) w.maximized = false;
      // Cleared only after the test above has read it. Maximise, minimise, restore gives a
      // maximised window; a second restore finds it not minimised and returns it to normal size.
      w.minimized = false;
      break;
    case kSwShowminimized:
    case kSwMinimize:
    case kSwShowminnoactive:
      w.visible = true;
      // The maximised flag is left as it is, which is how a later restore knows what to go back
      // to.
      w.minimized = true;
      break;
    case kSwMaximize:
      w.visible = true;
      w.minimized = false;
      w.maximized = true;
      break;
    default:  // kSwShow, kSwShownoactivate, kSwShowna and the rest keep the size state
      w.visible = true;
      break;
  }
  auto& s = sys();
  // A window that is hidden or minimised loses the foreground, and no other window is given it in
  // its place.
  if (s.foreground == w.hwnd && (!w.visible || w.minimized)) s.foreground = 0;
  return wasVisible;
}

// The window for an operation, or nullptr with the last error set.
Window* requireLocked(Hwnd hwnd) {
  Window* w = findLocked(hwnd);
  if (w == nullptr) setError(kTextInvalidWindow);
  return w;
}

sim::WindowSnapshot snapshotOf(const Window& w) {
  return sim::WindowSnapshot{w.hwnd,    w.className, w.title,   w.thread, w.visible,      w.minimized,
                             w.maximized, w.topmost,  w.rect,   w.events, w.styles.style, w.styles.exStyle};
}

// WM_SETICON and WM_GETICON: the window keeps one icon per size; setting answers the previous one.
LResult iconMessage(Hwnd hwnd, std::uint32_t message, WParam size, LParam icon) {
  std::lock_guard lock(sys().mu);
  Window* w = findLocked(hwnd);
  if (w == nullptr) return 0;
  // The test comes first because indexing the map directly would add an entry for a size that was
  // only asked about.
  const Handle previous = w->icons.contains(size) ? w->icons[size] : 0;
  if (message == kWmSeticon) {
    w->icons[size] = static_cast<Handle>(icon);
    recordLocked(*w, strf("WM_SETICON %u", static_cast<unsigned>(size)));
  }
  return static_cast<LResult>(previous);
}

}  // namespace

bool setWindowAttribute(Hwnd hwnd, std::uint32_t attribute, std::uint32_t value) {
  std::lock_guard lock(sys().mu);
  Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  // The attribute has no effect on the modelled window; the event is the only trace of the call.
  recordLocked(*w, strf("DwmSetWindowAttribute %u 0x%08X", attribute, value));
  return true;
}

// No brush object lies behind the handle. It is just a number not used before, drawn from the same
// counter as icon handles.
Handle createSolidBrush(std::uint32_t /*colorRef*/) {
  std::lock_guard lock(sys().mu);
  return sys().nextGdiHandle++;
}

bool setClassBackgroundBrush(Hwnd hwnd, Handle brush) {
  std::lock_guard lock(sys().mu);
  Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  recordLocked(*w, strf("SetClassLongPtr GCLP_HBRBACKGROUND %s", brush != 0 ? "brush" : "none"));
  return true;
}

Handle loadProgramIcon(int /*resourceId*/) {
  // A Linux program file carries no Windows resources.
  sim::detail::setLastErrorText("The specified resource type cannot be found in the image file.");
  return 0;
}

Handle loadIconFromFile(const std::filesystem::path& path, int /*size*/) {
  // An icon file starts with its directory: reserved 0, type 1 (icon), at least one image.
  const auto bytes = readFile(path);
  // Six bytes are the directory header, little-endian: 00 00 01 00 01 00 is an icon file with one
  // image. Only this header is checked, not the images behind it.
  const bool isIcon = bytes && bytes->size() >= 6 && (*bytes)[0] == 0 && (*bytes)[1] == 0 && (*bytes)[2] == 1 &&
                      (*bytes)[3] == 0 && ((*bytes)[4] != 0 || (*bytes)[5] != 0);
  if (!isIcon) {
    // Tells an unreadable file apart from one that was read but has the wrong header.
    sim::detail::setLastErrorText(bytes ? "The image file is not an icon." : "The system cannot find the file specified.");
    return 0;
  }
  std::lock_guard lock(sys().mu);
  return sys().nextGdiHandle++;
}

// The end of the chain for messages a procedure does not handle. It must run without the model's
// lock, since its branches call public functions that take it.
LResult defWindowProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  switch (message) {
    case kWmSeticon:
    case kWmGeticon:
      return iconMessage(hwnd, message, wParam, lParam);
    case kWmClose:
      destroyWindow(hwnd);
      return 0;
    case kWmSyscommand:
      // Windows keeps the low four bits of the command for its own use, so they are masked off:
      // 0xF063 is treated as 0xF060, the close command.
      switch (wParam & 0xFFF0) {
        case kScClose:
          // Sent as a message and not carried out here, so the window's own procedure can see
          // WM_CLOSE and decide against closing. The window is destroyed only if WM_CLOSE reaches
          // this function again.
          sendMessage(hwnd, kWmClose, 0, 0);
          break;
        case kScRestore:
          showWindow(hwnd, kSwRestore);
          break;
        case kScMinimize:
          showWindow(hwnd, kSwMinimize);
          break;
        default:
          break;
      }
      return 0;
    case kWmNclbuttondown:
      // A click on the close button becomes the close command once the button is released.
      if (wParam == kHtclose) sendMessage(hwnd, kWmSyscommand, kScClose, lParam);
      return 0;
    default:
      return 0;
  }
}

// The new window belongs to the calling thread and starts hidden. The procedure receives no
// message during creation, so it cannot be called before the handle is returned.
Hwnd createWindow(std::string_view className, std::string_view title, WindowProc proc, int x, int y, int width,
                  int height, WindowStyles styles) {
  if (className.empty()) {
    setError("Cannot find window class.");
    return 0;
  }
  auto& s = sys();
  std::unique_lock lock(s.mu);
  // The queue has to exist before the window can be found; posts and sends from other threads fail
  // when the owner has none. It also arms the clean-up that removes the window when the thread
  // ends.
  ownQueueLocked();
  const Hwnd hwnd = s.nextHandle;
  s.nextHandle += kHandleStep;
  Window w;
  w.hwnd = hwnd;
  w.className = className;
  w.title = title;
  w.thread = thisThreadId;
  w.proc = std::make_shared<const WindowProc>(std::move(proc));
  // The rectangle stores edges and not a size. A negative width or height is taken as 0, so right
  // and bottom do not fall before left and top.
  w.rect = Rect{x, y, x + std::max(width, 0), y + std::max(height, 0)};
  w.styles = styles;
  s.windows.emplace(hwnd, std::move(w));
  // republishWindows takes the same mutex, so it has to be released first.
  lock.unlock();
  republishWindows();
  return hwnd;
}

bool destroyWindow(Hwnd hwnd) {
  auto& s = sys();
  std::shared_ptr<const WindowProc> proc;
  {
    std::lock_guard lock(s.mu);
    Window* w = requireLocked(hwnd);
    // A procedure that calls destroyWindow again while handling WM_DESTROY gets false here and
    // does not start the sequence over.
    if (w == nullptr || w->destroying) return false;
    // Only the owning thread may destroy a window, which also means that both final messages run
    // on that thread.
    if (w->thread != thisThreadId) {
      setError(kTextOtherThreadWindow);
      return false;
    }
    w->destroying = true;
    w->visible = false;
    if (s.foreground == hwnd) s.foreground = 0;
    if (auto queue = queueOfLocked(w->thread)) {
      // With the timers gone, no new WM_TIMER is made for the window. Messages already posted stay
      // in the queue, and dispatchMessage turns them away once the handle is unknown.
      std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hwnd; });
    }
    proc = w->proc;
  }
  // The window is removed even when its procedure fails on the last two messages.
  struct Remove {
    Hwnd hwnd;
    ~Remove() {
      {
        std::lock_guard lock(sys().mu);
        sys().windows.erase(hwnd);
      }
      republishWindows();
    }
  } remove{hwnd};
  // Runs without the lock while the window is still in the map, so the procedure can read its
  // title or state. The entry is erased after WM_NCDESTROY, or when either call throws.
  callProc(proc, hwnd, kWmDestroy, 0, 0);
  callProc(proc, hwnd, kWmNcdestroy, 0, 0);
  return true;
}

// Still true while a window is being destroyed, up to the moment its entry is erased.
bool isWindow(Hwnd hwnd) {
  if (sim::detail::isRemoteHandle(hwnd)) return sim::detail::remoteWindowExists(hwnd);
  std::lock_guard lock(sys().mu);
  return findLocked(hwnd) != nullptr;
}

// An empty class or title matches any. Windows of this process come first, oldest first, and
// windows of other processes are searched only when none fits. The block releases the lock before
// that second search.
Hwnd findWindow(std::string_view className, std::string_view title) {
  {
    std::lock_guard lock(sys().mu);
    for (const auto& [hwnd, w] : sys().windows) {
      if (w.destroying) continue;
      if (!className.empty() && w.className != className) continue;
      if (!title.empty() && w.title != title) continue;
      return hwnd;
    }
  }
  return sim::detail::findRemoteWindow(className, title);
}

std::vector<Hwnd> enumTopLevelWindows() {
  std::vector<Hwnd> windows;
  {
    std::lock_guard lock(sys().mu);
    for (const auto& [hwnd, w] : sys().windows) {
      if (!w.destroying) windows.push_back(hwnd);
    }
  }
  for (const auto& remote : sim::detail::remoteWindows()) windows.push_back(remote.hwnd);
  return windows;
}

std::string windowText(Hwnd hwnd, std::size_t maxUnits) {
  std::string title;
  if (sim::detail::isRemoteHandle(hwnd)) {
    if (auto remote = sim::detail::remoteWindow(hwnd)) title = std::move(remote->title);
  } else {
    std::lock_guard lock(sys().mu);
    if (const Window* w = findLocked(hwnd)) title = w->title;
  }
  // The limit counts the terminating null, as the buffer size of GetWindowText does: 256 leaves
  // room for 255 UTF-16 units. The test for 0 keeps the subtraction from wrapping round.
  return cutToUtf16Units(title, maxUnits == 0 ? 0 : maxUnits - 1);
}

std::uint32_t windowProcessId(Hwnd hwnd) {
  if (sim::detail::isRemoteHandle(hwnd)) {
    return sim::detail::remoteWindowExists(hwnd) ? sim::detail::remoteProcessId(hwnd) : 0;
  }
  return isWindow(hwnd) ? currentProcessId() : 0;
}

// Only a window of another process can count as hung, and it does so when that process is stopped.
// A window of this process gives false however busy its thread is.
bool isHungAppWindow(Hwnd hwnd) {
  return sim::detail::isRemoteHandle(hwnd) && sim::detail::remoteProcessStopped(sim::detail::remoteProcessId(hwnd));
}

ThreadId windowThreadId(Hwnd hwnd) {
  std::lock_guard lock(sys().mu);
  const Window* w = findLocked(hwnd);
  return w == nullptr ? 0 : w->thread;
}

ThreadId currentThreadId() { return thisThreadId; }

int getMessage(Msg& msg) {
  const Taken taken = takeMessage(msg, true, true, std::nullopt);
  // Fetching runs calls sent by other threads, and these may leave an error text behind. It is
  // overwritten so that a caller reading the last error after a message finds none.
  setError(sim::detail::kTextSuccess);
  return taken == Taken::Quit ? 0 : 1;
}

// No value means the time ran out, which a message loop must keep apart from 0, the quit.
std::optional<int> getMessageTimeout(Msg& msg, std::uint32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  switch (takeMessage(msg, true, true, deadline)) {
    case Taken::Message:
      return 1;
    case Taken::Quit:
      return 0;
    case Taken::Nothing:
      break;
  }
  return std::nullopt;
}

// Calls sent from other threads run during a peek too, even when it finds no message and returns
// false.
bool peekMessage(Msg& msg, bool remove) { return takeMessage(msg, remove, false, std::nullopt) != Taken::Nothing; }

bool postMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  if (sim::detail::isRemoteHandle(hwnd)) return sim::detail::postRemote(hwnd, message, wParam, lParam);
  auto& s = sys();
  std::lock_guard lock(s.mu);
  // Window 0 addresses the calling thread itself, creating its queue if need be. The message
  // carries no window, so the thread's own loop has to handle it before dispatching.
  if (hwnd == 0) return postToLocked(*ownQueueLocked(), Msg{0, message, wParam, lParam});
  const Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  auto queue = queueOfLocked(w->thread);
  if (!queue) {
    setError(kTextInvalidWindow);
    return false;
  }
  return postToLocked(*queue, Msg{hwnd, message, wParam, lParam});
}

// The target must already have a queue. A thread that has not yet touched the window system cannot
// be posted to, so it should do so before its id is handed out.
bool postThreadMessage(ThreadId thread, std::uint32_t message, WParam wParam, LParam lParam) {
  auto& s = sys();
  std::lock_guard lock(s.mu);
  auto queue = queueOfLocked(thread);
  if (!queue) {
    setError(kTextInvalidThread);
    return false;
  }
  return postToLocked(*queue, Msg{0, message, wParam, lParam});
}

void postQuitMessage(int exitCode) {
  auto& s = sys();
  std::lock_guard lock(s.mu);
  // The request goes to the calling thread's queue, so it has to be made on the thread whose loop
  // is to end. Calling it again before the quit is fetched replaces the exit code.
  auto queue = ownQueueLocked();
  queue->quitRequested = true;
  queue->quitCode = exitCode;
  queue->wake.notify_all();
}

LResult sendMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) {
  // A window that does not exist also gives 0, just as a procedure may; use sendMessageTimeout to
  // tell the two apart.
  return sendTo(hwnd, message, wParam, lParam, std::nullopt).value_or(0);
}

// The timeout limits waiting for another thread or process. For a window of the calling thread the
// procedure runs to its end whatever the value.
std::optional<LResult> sendMessageTimeout(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam,
                                          std::uint32_t timeoutMs) {
  return sendTo(hwnd, message, wParam, lParam, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

bool translateMessage(const Msg&) { return false; }  // no keyboard input in the simulated host

LResult dispatchMessage(const Msg& msg) {
  std::shared_ptr<const WindowProc> proc;
  TimerProc timerProc;
  {
    std::lock_guard lock(sys().mu);
    if (msg.message == kWmTimer) {
      if (auto queue = queueOfLocked(thisThreadId)) {
        for (const auto& t : queue->timers) {
          // The timer is looked up again at dispatch. If it was killed after its message was
          // fetched, the message takes the ordinary path to the window procedure. The procedure is
          // copied because it may kill or replace its own timer.
          if (t.hwnd == msg.hwnd && t.id == msg.wParam && t.proc) timerProc = t.proc;
        }
      }
    }
    if (!timerProc) {
      const Window* w = msg.hwnd == 0 ? nullptr : findLocked(msg.hwnd);
      // A message can only be dispatched on the thread that owns the window. A thread message,
      // with window 0, also ends here unless it belongs to a timer with a procedure.
      if (w == nullptr || w->thread != thisThreadId) {
        setError(kTextInvalidWindow);
        return 0;
      }
      proc = w->proc;
    }
  }
  if (timerProc) {
    timerProc(msg.hwnd, msg.wParam);
    return 0;
  }
  return callProc(proc, msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

std::uintptr_t setTimer(Hwnd hwnd, std::uintptr_t id, std::uint32_t elapseMs, TimerProc proc) {
  auto& s = sys();
  std::lock_guard lock(s.mu);
  std::shared_ptr<ThreadQueue> queue;
  if (hwnd == 0) {
    queue = ownQueueLocked();
    const bool known = std::ranges::any_of(queue->timers, [&](const Timer& t) { return t.hwnd == 0 && t.id == id; });
    // A thread timer keeps the caller's id only when that id names one already running. Asking for
    // 5 the first time returns 0x7F00, and passing 0x7F00 later resets that timer. Callers must
    // therefore use the returned id.
    if (id == 0 || !known) id = s.nextThreadTimerId++;
  } else {
    const Window* w = requireLocked(hwnd);
    if (w == nullptr) return 0;
    if (w->thread != thisThreadId) {  // SetTimer's window must belong to the calling thread
      setError(kTextOtherThreadWindow);
      return 0;
    }
    queue = queueOfLocked(w->thread);
    if (!queue) return 0;
  }
  // An interval of 0 or 1 ms becomes 10 ms.
  const auto period = std::chrono::milliseconds(std::max(elapseMs, kTimerMinimumMs));
  // Setting a timer that exists replaces it, so its period, procedure and next due time all start
  // anew.
  std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  queue->timers.push_back(Timer{hwnd, id, period, Clock::now() + period, std::move(proc)});
  queue->wake.notify_all();
  return id;
}

bool killTimer(Hwnd hwnd, std::uintptr_t id) {
  auto& s = sys();
  std::lock_guard lock(s.mu);
  std::shared_ptr<ThreadQueue> queue;
  if (hwnd == 0) {
    queue = ownQueueLocked();
  } else if (const Window* w = findLocked(hwnd)) {
    queue = queueOfLocked(w->thread);
  }
  if (!queue) return false;
  // WM_TIMER is made when the queue is read and not stored there, so a killed timer leaves no
  // message waiting. False means that no such timer was set.
  return std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) > 0;
}

bool showWindow(Hwnd hwnd, int command) {
  if (sim::detail::isRemoteHandle(hwnd)) return sim::detail::showRemote(hwnd, command);
  bool wasVisible = false;
  bool result = false;
  bool visible = false;
  {
    std::lock_guard lock(sys().mu);
    Window* w = requireLocked(hwnd);
    if (w == nullptr) return false;
    recordLocked(*w, strf("ShowWindow %d", command));
    wasVisible = w->visible;
    result = applyShowCommandLocked(*w, command);
    visible = w->visible;
  }
  // The published list carries visibility but not the size state, so it is written again only when
  // visibility changed, and after the lock is released.
  if (visible != wasVisible) republishWindows();
  // Tells whether the window was visible before the call, as ShowWindow does, and not whether the
  // call succeeded.
  return result;
}

bool isWindowVisible(Hwnd hwnd) {
  if (sim::detail::isRemoteHandle(hwnd)) {
    const auto remote = sim::detail::remoteWindow(hwnd);
    return remote && remote->visible;
  }
  std::lock_guard lock(sys().mu);
  const Window* w = findLocked(hwnd);
  return w != nullptr && w->visible;
}

bool isIconic(Hwnd hwnd) {
  std::lock_guard lock(sys().mu);
  const Window* w = findLocked(hwnd);
  return w != nullptr && w->minimized;
}

bool getClientRect(Hwnd hwnd, Rect& rect) {
  std::lock_guard lock(sys().mu);
  const Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  // The simulated windows have no frame; a minimised window has no client area.
  rect = w->minimized ? Rect{} : Rect{0, 0, w->rect.width(), w->rect.height()};
  return true;
}

bool moveWindow(Hwnd hwnd, int x, int y, int width, int height) {
  std::lock_guard lock(sys().mu);
  Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  recordLocked(*w, strf("MoveWindow %d %d %d %d", x, y, width, height));
  w->rect = Rect{x, y, x + width, y + height};
  return true;
}

bool setWindowPos(Hwnd hwnd, Hwnd insertAfter, int x, int y, int width, int height, std::uint32_t flags) {
  std::lock_guard lock(sys().mu);
  Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  recordLocked(*w, strf("SetWindowPos %lld %d %d %d %d 0x%x", static_cast<long long>(insertAfter), x, y, width,
                        height, flags));
  Rect r = w->rect;
  // Moving comes first and keeps the size; resizing then works from the new corner. A window at
  // 10,10 to 110,60 moved to 50,20 without resizing ends at 50,20 to 150,70.
  if ((flags & kSwpNomove) == 0) r = Rect{x, y, x + r.width(), y + r.height()};
  if ((flags & kSwpNosize) == 0) r.right = r.left + width, r.bottom = r.top + height;
  w->rect = r;
  // Of the Z order only the topmost flag is modelled. Any other window given as insertAfter
  // appears in the event and changes nothing else.
  if ((flags & kSwpNozorder) == 0) {
    if (insertAfter == kHwndTopmost) w->topmost = true;
    if (insertAfter == kHwndNotopmost) w->topmost = false;
  }
  if ((flags & kSwpShowwindow) != 0) w->visible = true;
  return true;
}

bool setWindowTopmost(Hwnd hwnd, bool topmost) {
  // The zeros for position and size are ignored because of the two flags that forbid moving and
  // resizing.
  return setWindowPos(hwnd, topmost ? kHwndTopmost : kHwndNotopmost, 0, 0, 0, 0,
                      kSwpNomove | kSwpNosize | kSwpNoactivate);
}

bool bringWindowToTop(Hwnd hwnd) {
  std::lock_guard lock(sys().mu);
  Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  // The event is the whole effect; the model keeps no stacking order to change.
  recordLocked(*w, "BringWindowToTop");
  return true;
}

bool allowSetForegroundWindow(std::uint32_t processId) {
  std::lock_guard lock(sys().mu);
  // Only remembered for tests: setForegroundWindow does not look at this list.
  sys().allowSetForeground.push_back(processId);
  return true;
}

bool setForegroundWindow(Hwnd hwnd) {
  auto& s = sys();
  std::lock_guard lock(s.mu);
  Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  recordLocked(*w, "SetForegroundWindow");
  // Takes effect at once for an existing window of this process. The window that had the
  // foreground before gets no message about it.
  s.foreground = hwnd;
  return true;
}

Hwnd foregroundWindow() {
  std::lock_guard lock(sys().mu);
  return sys().foreground;
}

bool redrawWindow(Hwnd hwnd, std::uint32_t flags) {
  std::lock_guard lock(sys().mu);
  Window* w = requireLocked(hwnd);
  if (w == nullptr) return false;
  recordLocked(*w, strf("RedrawWindow 0x%x", flags));
  return true;
}

int getSystemMetrics(int index) {
  std::lock_guard lock(sys().mu);
  switch (index) {
    case kSmCxscreen:
      return sys().screenWidth;
    case kSmCyscreen:
      return sys().screenHeight;
    default:
      return 0;
  }
}

}  // namespace tavrix::platform

namespace tavrix::sim {

std::vector<WindowSnapshot> windows() {
  using namespace platform;
  std::lock_guard lock(sys().mu);
  std::vector<WindowSnapshot> out;
  for (const auto& [hwnd, w] : sys().windows) {
    // The snapshots are copies, so a test can examine them without the lock while the windows go
    // on changing.
    if (!w.destroying) out.push_back(snapshotOf(w));
  }
  return out;
}

// Unlike windows(), this also finds a window that is in the middle of being destroyed.
std::optional<WindowSnapshot> window(platform::Hwnd hwnd) {
  using namespace platform;
  std::lock_guard lock(sys().mu);
  const Window* w = findLocked(hwnd);
  if (w == nullptr) return std::nullopt;
  return snapshotOf(*w);
}

// Counts events whose whole text is equal, so "ShowWindow 5" does not count "ShowWindow 50". An
// unknown window gives 0, as does one already destroyed, because its events go with it.
int countWindowEvents(platform::Hwnd hwnd, const std::string& event) {
  const auto w = window(hwnd);
  if (!w) return 0;
  return static_cast<int>(std::ranges::count(w->events, event));
}

// Seen by later getSystemMetrics calls; existing windows keep their rectangles and get no message.
void setScreenSize(int width, int height) {
  using namespace platform;
  std::lock_guard lock(sys().mu);
  sys().screenWidth = width;
  sys().screenHeight = height;
}

// The process ids in the order of the calls, repeats included.
std::vector<std::uint32_t> allowSetForegroundCalls() {
  using namespace platform;
  std::lock_guard lock(sys().mu);
  return sys().allowSetForeground;
}

}  // namespace tavrix::sim
