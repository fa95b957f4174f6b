// The simulated window system: message queues, sent messages across threads, timers, window state
// and the default window procedure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sim/sim_window_host.h"
#include "platform/webview.h"
#include "platform/window.h"

namespace tavrix::platform {
namespace {

using namespace std::chrono_literals;

// A thread that owns one window and pumps its queue until it is told to quit.
class WindowThread {
 public:
  // The constructor returns only after the new thread has created its window, so hwnd() and
  // threadId() are usable at once. className and title are captured by reference, which works
  // because this wait keeps them alive until createWindow has read them; proc is moved in because
  // it must outlive the constructor.
  explicit WindowThread(WindowProc proc, std::string className = "TestWindowClass", std::string title = "test") {
    std::promise<std::pair<Hwnd, ThreadId>> created;
    auto ready = created.get_future();
    thread_ = std::thread([&, proc = std::move(proc)]() mutable {
      const Hwnd hwnd = createWindow(className, title, std::move(proc), 0, 0, 800, 600);
      // The id is read here because currentThreadId() answers for the calling thread, and the
      // constructor itself runs on another one.
      created.set_value({hwnd, currentThreadId()});
      Msg msg;
      while (getMessage(msg) > 0) dispatchMessage(msg);
    });
    std::tie(hwnd_, thread_id_) = ready.get();
  }
  ~WindowThread() { stop(); }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  void stop() {
    // After a first stop() the thread is no longer joinable, so the destructor can follow an
    // explicit stop without posting or joining twice.
    if (!thread_.joinable()) return;
    // The quit goes to the thread and not to the window, so the loop ends even when a test has
    // already destroyed the window.
    postThreadMessage(thread_id_, kWmQuit, 0, 0);
    thread_.join();
  }
  Hwnd hwnd() const { return hwnd_; }
  ThreadId threadId() const { return thread_id_; }

 private:
  std::thread thread_;
  Hwnd hwnd_ = 0;
  ThreadId thread_id_ = 0;
};

// Runs fn on a fresh thread and waits for it; the thread's queue and windows end with it.
template <class Fn>
void onFreshThread(Fn fn) {
  // The join lets fn capture locals of the test by reference. A fatal assertion inside fn returns
  // from fn alone; the test body goes on after the join.
  std::thread(fn).join();
}

// Takes the messages that arrive within `window`, in order.
std::vector<Msg> drain(std::chrono::milliseconds window = 20ms) {
  std::vector<Msg> got;
  // Each pass waits the full time again, so the drain ends after a gap of that length with no
  // message. With the default 20 ms, two messages 15 ms apart are both taken.
  Msg msg;
  while (getMessageTimeout(msg, static_cast<std::uint32_t>(window.count())).has_value()) got.push_back(msg);
  return got;
}

TEST(MessageQueue, PostedMessagesComeInOrderAndQuitComesLast) {
  onFreshThread([] {
    const Hwnd hwnd = createWindow("Queue", "q", nullptr, 0, 0, 10, 10);
    ASSERT_NE(hwnd, 0u);
    // The quit is requested before anything is posted, yet it must be read last: it stays pending
    // while posted messages remain.
    postQuitMessage(7);
    ASSERT_TRUE(postMessage(hwnd, kWmApp + 1, 11, 12));
    ASSERT_TRUE(postMessage(0, kWmApp + 2, 21, 22));  // a thread message of the calling thread
    ASSERT_TRUE(postThreadMessage(currentThreadId(), kWmApp + 3, 31, 32));

    Msg msg;
    // getMessage gives 1 for an ordinary message and 0 for the quit, which is what ends a loop of
    // the form "while > 0". The quit still fills msg, with the exit code 7 in wParam.
    ASSERT_EQ(getMessage(msg), 1);
    EXPECT_EQ(msg.hwnd, hwnd);
    EXPECT_EQ(msg.message, kWmApp + 1);
    EXPECT_EQ(msg.wParam, 11u);
    EXPECT_EQ(msg.lParam, 12);
    ASSERT_EQ(getMessage(msg), 1);
    EXPECT_EQ(msg.hwnd, 0u);
    EXPECT_EQ(msg.message, kWmApp + 2);
    ASSERT_EQ(getMessage(msg), 1);
    EXPECT_EQ(msg.message, kWmApp + 3);
    ASSERT_EQ(getMessage(msg), 0);
    EXPECT_EQ(msg.message, kWmQuit);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(peekMessage(msg, false)) << "the quit request is taken once";
  });
}

TEST(MessageQueue, PeekLeavesOrTakesTheMessage) {
  onFreshThread([] {
    postMessage(0, kWmApp + 5, 0, 0);
    Msg msg;
    // The first peek passes false and leaves the message, so the second, with true, still finds it
    // and removes it. The third then finds nothing.
    ASSERT_TRUE(peekMessage(msg, false));
    ASSERT_TRUE(peekMessage(msg, true));
    EXPECT_EQ(msg.message, kWmApp + 5);
    EXPECT_FALSE(peekMessage(msg, true));
    EXPECT_FALSE(getMessageTimeout(msg, 10).has_value());
  });
}

TEST(MessageQueue, AThreadMessageFromAnotherThreadWakesABlockedReader) {
  std::promise<ThreadId> started;
  std::promise<Msg> received;
  std::thread reader([&] {
    Msg msg;
    peekMessage(msg, false);  // creates the queue
    // The id is handed out only after the peek, so the test cannot post before the reader has a
    // queue to receive the message.
    started.set_value(currentThreadId());
    if (getMessage(msg) > 0) received.set_value(msg);
  });
  const ThreadId id = started.get_future().get();
  // The pause only makes it likely that the reader is blocked. If it is late, the message waits in
  // the queue and the test passes all the same.
  std::this_thread::sleep_for(10ms);  // let it block
  ASSERT_TRUE(postThreadMessage(id, kWebViewDispatchMessage, 5, 6));
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  // The join must come before the last post below, which expects failure because the reader thread
  // has ended.
  reader.join();
  const Msg msg = got.get();
  EXPECT_EQ(msg.message, kWebViewDispatchMessage);
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_FALSE(postThreadMessage(id, kWmApp, 0, 0)) << "the queue ends with its thread";
}

TEST(MessageQueue, PostingToAMissingWindowOrThreadFails) {
  EXPECT_FALSE(postMessage(0xDEAD0, kWmApp, 0, 0));
  EXPECT_FALSE(postThreadMessage(0xFFFFFF, kWmApp, 0, 0));
}

TEST(SendMessage, RunsTheProcedureOnTheOwnerThreadAndReturnsItsResult) {
  std::atomic<ThreadId> ranOn{0};
  WindowThread owner([&](Hwnd, std::uint32_t message, WParam wParam, LParam lParam) -> LResult {
    // Other messages get 0 and leave ranOn alone, so it records just the sends made by this test.
    if (message != kWmApp) return 0;
    ranOn = currentThreadId();
    return static_cast<LResult>(wParam) + lParam;
  });
  // The send waits for the procedure's answer, 40 + 2 = 42, so ranOn is already set when the next
  // line reads it.
  EXPECT_EQ(sendMessage(owner.hwnd(), kWmApp, 40, 2), 42);
  EXPECT_EQ(ranOn.load(), owner.threadId());
  // The timed send wraps the answer in an optional, which keeps a real result, here 1 + 1 = 2,
  // apart from a timeout.
  EXPECT_EQ(sendMessageTimeout(owner.hwnd(), kWmApp, 1, 1, 1000), std::optional<LResult>(2));
  EXPECT_EQ(windowThreadId(owner.hwnd()), owner.threadId());
}

TEST(SendMessage, OnTheOwnerThreadItIsADirectCall) {
  onFreshThread([] {
    // A plain int is enough because the procedure runs on this same thread, inside sendMessage.
    int calls = 0;
    const Hwnd hwnd = createWindow("Direct", "d", [&](Hwnd, std::uint32_t, WParam, LParam) -> LResult {
      ++calls;
      return 9;
    }, 0, 0, 10, 10);
    // Nothing pumps messages here, so a send that went through the queue would never be answered.
    // Getting 9 back shows that the procedure was called directly.
    EXPECT_EQ(sendMessage(hwnd, kWmApp, 0, 0), 9);
    EXPECT_EQ(calls, 1);
    Msg msg;
    EXPECT_FALSE(peekMessage(msg, false)) << "nothing was queued";
  });
}

TEST(SendMessage, AFailureInTheProcedureReachesTheSender) {
  WindowThread owner([](Hwnd, std::uint32_t message, WParam, LParam) -> LResult {
    if (message == kWmApp) throw std::runtime_error("procedure broke");
    return 0;
  });
  // The exception is thrown on the owner thread but surfaces in the sender's call. The next send
  // is answered only if the owner's loop survived the throw.
  EXPECT_THROW(sendMessage(owner.hwnd(), kWmApp, 0, 0), std::runtime_error);
  EXPECT_EQ(sendMessage(owner.hwnd(), kWmApp + 1, 0, 0), 0) << "the owner thread goes on";
}

TEST(SendMessage, TimesOutWhenTheOwnerDoesNotPumpAndFailsForMissingWindows) {
  std::promise<Hwnd> created;
  std::promise<void> release;
  std::thread busy([&] {
    created.set_value(createWindow("Busy", "b", nullptr, 0, 0, 10, 10));
    // The window exists but its thread sits in this wait, so the timed send below runs out its 30
    // ms and gives nullopt.
    release.get_future().wait();  // never pumps while the test sends
  });
  const Hwnd hwnd = created.get_future().get();
  EXPECT_EQ(sendMessageTimeout(hwnd, kWmApp, 0, 0, 30), std::nullopt);
  release.set_value();
  busy.join();
  EXPECT_FALSE(isWindow(hwnd)) << "a window ends with its thread";
  // A missing window gives the same nullopt as a timeout, so the caller cannot tell the two apart.
  // The untimed send gives 0, which a procedure may also return.
  EXPECT_EQ(sendMessageTimeout(hwnd, kWmApp, 0, 0, 30), std::nullopt);
  EXPECT_EQ(sendMessage(hwnd, kWmApp, 0, 0), 0);
}

TEST(SendMessage, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  // The first procedure is built before the second window exists, so it reads the handle through
  // this variable; it is atomic because the test thread writes it and the first window's thread
  // reads it.
  std::atomic<Hwnd> second{0};
  // The first window's procedure sends to the second window while the second thread is itself
  // waiting in a send to the first.
  WindowThread first([&](Hwnd, std::uint32_t message, WParam, LParam) -> LResult {
    if (message == kWmApp) return sendMessage(second.load(), kWmApp + 1, 0, 0) + 1;
    return 0;
  });
  std::promise<LResult> result;
  WindowThread secondThread([&](Hwnd, std::uint32_t message, WParam, LParam) -> LResult {
    if (message == kWmApp + 1) return 100;
    if (message == kWmApp + 2) {
      // This blocks the second thread until the first window answers, and that answer needs the
      // second window to handle kWmApp + 1 meanwhile. A waiting sender must therefore serve
      // incoming sends: the nested one gives 100, and the first procedure adds 1 to make 101.
      result.set_value(sendMessage(first.hwnd(), kWmApp, 0, 0));
      return 0;
    }
    return 0;
  });
  // The handle must be stored before the post below, since that post starts the chain that reads
  // it.
  second = secondThread.hwnd();
  // Posting rather than sending keeps the test thread free, so a deadlock shows up as a failed 5 s
  // wait instead of a hang.
  ASSERT_TRUE(postMessage(secondThread.hwnd(), kWmApp + 2, 0, 0));
  auto got = result.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), 101);
}

TEST(Timers, PostTimerMessagesUntilKilledAndCallTheirCallbackOnDispatch) {
  onFreshThread([] {
    std::vector<std::uint32_t> procMessages;
    const Hwnd hwnd = createWindow("Timers", "t", [&](Hwnd, std::uint32_t message, WParam, LParam) -> LResult {
      procMessages.push_back(message);
      return 0;
    }, 0, 0, 10, 10);
    int callbacks = 0;
    // A window timer keeps the id it was given, and setTimer returns that id.
    ASSERT_EQ(setTimer(hwnd, 7, 10), 7u);
    ASSERT_EQ(setTimer(hwnd, 8, 10, [&](Hwnd h, std::uintptr_t id) {
      EXPECT_EQ(h, hwnd);
      EXPECT_EQ(id, 8u);
      ++callbacks;
    }), 8u);

    int plainTicks = 0;
    Msg msg;
    // The deadline bounds the loop in case one of the timers never reaches two ticks.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((plainTicks < 2 || callbacks < 2) && std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(getMessageTimeout(msg, 1000).has_value());
      ASSERT_EQ(msg.message, kWmTimer);
      // Each tick of timer 7 is counted just before its dispatch, so the count matches the
      // procedure's calls exactly. Timer 8 posts kWmTimer too, but its dispatch runs the callback
      // instead of the procedure.
      if (msg.wParam == 7) ++plainTicks;
      dispatchMessage(msg);
    }
    EXPECT_GE(plainTicks, 2);
    EXPECT_GE(callbacks, 2);
    EXPECT_EQ(procMessages, std::vector<std::uint32_t>(static_cast<std::size_t>(plainTicks), kWmTimer))
        << "the procedure sees only the timer without a callback";

    EXPECT_TRUE(killTimer(hwnd, 7));
    EXPECT_TRUE(killTimer(hwnd, 8));
    EXPECT_FALSE(killTimer(hwnd, 8));
    // 40 ms covers four periods of a 10 ms timer, so a timer that survived would show here, as
    // would a tick left in the queue.
    EXPECT_TRUE(drain(40ms).empty());
  });
}

TEST(Timers, AThreadTimerGetsItsOwnIdAndWindowTimersEndWithTheWindow) {
  onFreshThread([] {
    int fired = 0;
    // With no window and id 0 the timer belongs to the thread and the system picks the id. The
    // returned value is needed to recognise its messages and to kill it.
    const std::uintptr_t id = setTimer(0, 0, 10, [&](Hwnd h, std::uintptr_t) {
      EXPECT_EQ(h, 0u);
      ++fired;
    });
    ASSERT_NE(id, 0u);
    Msg msg;
    ASSERT_TRUE(getMessageTimeout(msg, 1000).has_value());
    EXPECT_EQ(msg.message, kWmTimer);
    EXPECT_EQ(msg.wParam, id);
    dispatchMessage(msg);
    EXPECT_EQ(fired, 1);
    // The thread timer must be gone before the second half, or its ticks would land in the drain
    // that expects silence from the destroyed window.
    EXPECT_TRUE(killTimer(0, id));

    const Hwnd hwnd = createWindow("Timers", "t", nullptr, 0, 0, 10, 10);
    ASSERT_NE(setTimer(hwnd, 3, 10), 0u);
    // killTimer is not called for timer 3; destroying the window has to end it.
    ASSERT_TRUE(destroyWindow(hwnd));
    EXPECT_TRUE(drain(40ms).empty());
    EXPECT_EQ(setTimer(hwnd, 3, 10), 0u) << "no timer for a window that is gone";
  });
}

// One row of the table: the commands run in order, then both flags are compared. The flags are
// independent, since a window can be hidden and minimised at once.
struct ShowCase {
  const char* name;
  std::vector<int> commands;
  bool visible;
  bool minimized;
};

class ShowStateTest : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowStateTest, CommandsGiveTheState) {
  onFreshThread([] {
    const Hwnd hwnd = createWindow("Show", "s", nullptr, 10, 20, 300, 200);
    EXPECT_FALSE(isWindowVisible(hwnd)) << "windows start hidden";
    // GetParam() is static in GoogleTest, so this lambda can call it without capturing the
    // fixture.
    for (int command : GetParam().commands) showWindow(hwnd, command);
    EXPECT_EQ(isWindowVisible(hwnd), GetParam().visible);
    EXPECT_EQ(isIconic(hwnd), GetParam().minimized);
    Rect client;
    ASSERT_TRUE(getClientRect(hwnd, client));
    // Only minimising empties the client area; a window that is merely hidden still reports 300 by
    // 200.
    EXPECT_EQ(client.width(), GetParam().minimized ? 0 : 300);
    EXPECT_EQ(client.height(), GetParam().minimized ? 0 : 200);
    const auto snapshot = sim::window(hwnd);
    ASSERT_TRUE(snapshot);
    // Each showWindow call is logged once, whether or not it changes anything, and creating the
    // window adds no entry.
    EXPECT_EQ(snapshot->events.size(), GetParam().commands.size());
  });
}

// Plain show and hide leave the minimised flag as it is, while restore and show-normal clear it.
// The last argument names each test after its row, so names must be unique and valid in a test
// name.
INSTANTIATE_TEST_SUITE_P(
    Commands, ShowStateTest,
    ::testing::Values(ShowCase{"Show", {kSwShow}, true, false},
                      ShowCase{"ShowThenHide", {kSwShownormal, kSwHide}, false, false},
                      ShowCase{"Minimise", {kSwShow, kSwMinimize}, true, true},
                      ShowCase{"ShowKeepsMinimised", {kSwMinimize, kSwShow}, true, true},
                      ShowCase{"RestoreAfterMinimise", {kSwShowminimized, kSwRestore}, true, false},
                      ShowCase{"ShowNormalAfterMinimise", {kSwMinimize, kSwShownormal}, true, false},
                      ShowCase{"HiddenWhileMinimised", {kSwMinimize, kSwHide}, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WindowState, PositionZOrderForegroundAndRedrawsAreRecorded) {
  onFreshThread([] {
    const Hwnd hwnd = createWindow("State", "s", nullptr, 0, 0, 100, 50);
    const Hwnd other = createWindow("State", "o", nullptr, 0, 0, 100, 50);
    ASSERT_TRUE(moveWindow(hwnd, 5, 6, 700, 400));
    // The position and size flags make the call ignore the four 1s, so the rectangle checked below
    // is still the one from moveWindow.
    ASSERT_TRUE(setWindowPos(hwnd, kHwndTopmost, 1, 1, 1, 1, kSwpNomove | kSwpNosize | kSwpShowwindow));
    auto state = sim::window(hwnd);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rect.left, 5);
    EXPECT_EQ(state->rect.width(), 700);
    EXPECT_EQ(state->rect.height(), 400);
    EXPECT_TRUE(state->topmost);
    EXPECT_TRUE(state->visible) << "SWP_SHOWWINDOW shows it";
    ASSERT_TRUE(setWindowPos(hwnd, kHwndNotopmost, 0, 0, 0, 0, kSwpNomove | kSwpNosize | kSwpNozorder));
    EXPECT_TRUE(sim::window(hwnd)->topmost) << "SWP_NOZORDER keeps the Z order";
    ASSERT_TRUE(setWindowTopmost(hwnd, false));
    EXPECT_FALSE(sim::window(hwnd)->topmost);

    // The other window goes to the front first, so the next call has a real change to make.
    ASSERT_TRUE(setForegroundWindow(other));
    ASSERT_TRUE(setForegroundWindow(hwnd));
    EXPECT_EQ(foregroundWindow(), hwnd);
    showWindow(hwnd, kSwHide);
    EXPECT_EQ(foregroundWindow(), 0u) << "a hidden window is not in the foreground";

    ASSERT_TRUE(redrawWindow(hwnd, kRdwInvalidate | kRdwErase | kRdwAllchildren));
    // The log holds the combined flags in hex: 0x1 for invalidate, 0x4 for erase and 0x80 for all
    // children give 0x85.
    EXPECT_EQ(sim::countWindowEvents(hwnd, "RedrawWindow 0x85"), 1);
    EXPECT_EQ(sim::countWindowEvents(hwnd, "MoveWindow 5 6 700 400"), 1);
    // Arguments are logged as passed, including the ignored 1s. kHwndTopmost prints as -1, and the
    // flags 0x2, 0x1 and 0x40 add up to 0x43.
    EXPECT_EQ(sim::countWindowEvents(hwnd, "SetWindowPos -1 1 1 1 1 0x43"), 1);
    EXPECT_FALSE(redrawWindow(0xDEAD0, 0));
  });
}

TEST(WindowState, ScreenSizeComesFromTheSimulatedHost) {
  EXPECT_EQ(getSystemMetrics(kSmCxscreen), 1920);
  EXPECT_EQ(getSystemMetrics(kSmCyscreen), 1080);
  sim::setScreenSize(1280, 720);
  EXPECT_EQ(getSystemMetrics(kSmCxscreen), 1280);
  EXPECT_EQ(getSystemMetrics(kSmCyscreen), 720);
  // The screen size outlives this test, so the starting values are put back for tests that run
  // later in the same process.
  sim::setScreenSize(1920, 1080);
}

TEST(Windows, FoundByClassAndTitleAndGoneWithTheirThread) {
  Hwnd made = 0;
  {
    // Leaving this block destroys the broker, which joins its thread. The checks after the block
    // rely on that, and made is declared outside to keep the handle.
    WindowThread broker(nullptr, "FindMeClass", "FindMeTitle");
    made = broker.hwnd();
    EXPECT_EQ(findWindow("FindMeClass", "FindMeTitle"), made);
    EXPECT_EQ(findWindow("FindMeClass", ""), made);
    EXPECT_EQ(findWindow("", "FindMeTitle"), made);
    EXPECT_EQ(findWindow("FindMeClass", "Other"), 0u);
    const auto listed = sim::windows();
    EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& w) {
      return w.hwnd == made && w.className == "FindMeClass" && w.thread == broker.threadId();
    }));
  }
  EXPECT_FALSE(isWindow(made));
  EXPECT_EQ(findWindow("FindMeClass", "FindMeTitle"), 0u);
}

// Records the messages a window procedure saw and passes them to the default procedure.
struct Recorder {
  std::mutex mu;
  std::vector<std::uint32_t> messages;
  WindowProc proc() {
    // The procedure keeps a pointer to this recorder, so the recorder must outlive every window
    // that uses it.
    return [this](Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) -> LResult {
      {
        // The lock covers only the push. The default procedure can call back into this procedure
        // on the same thread, as closing does, and holding the mutex across that call would
        // deadlock.
        std::lock_guard lock(mu);
        // Recording before the default handling puts an outer message ahead of those it triggers.
        messages.push_back(message);
      }
      return defWindowProc(hwnd, message, wParam, lParam);
    };
  }
  std::vector<std::uint32_t> seen() {
    // The caller gets a copy made under the lock, so it can compare it while the window's thread
    // goes on recording.
    std::lock_guard lock(mu);
    return messages;
  }
};

TEST(DefaultProcedure, CloseCommandClosesAndCloseDestroys) {
  onFreshThread([] {
    Recorder recorder;
    const Hwnd hwnd = createWindow("Def", "d", recorder.proc(), 0, 0, 10, 10);
    postMessage(hwnd, kWmSyscommand, kScClose, 0);
    // drain() finishes before the first dispatch, so a message posted during dispatch would not be
    // handled here. The window is gone afterwards because close and destroy run as nested calls
    // from the one posted command.
    for (const Msg& msg : drain()) dispatchMessage(msg);
    EXPECT_FALSE(isWindow(hwnd));
    EXPECT_EQ(recorder.seen(), (std::vector<std::uint32_t>{kWmSyscommand, kWmClose, kWmDestroy, kWmNcdestroy}));
  });
}

TEST(DefaultProcedure, CloseButtonClickBecomesTheCloseCommand) {
  onFreshThread([] {
    Recorder recorder;
    const Hwnd hwnd = createWindow("Def", "d", recorder.proc(), 0, 0, 10, 10);
    // The hit-test code in wParam says which part of the frame was clicked. The default procedure
    // turns it into the close command, and from there the sequence is that of the previous test.
    postMessage(hwnd, kWmNclbuttondown, kHtclose, 0);
    for (const Msg& msg : drain()) dispatchMessage(msg);
    EXPECT_FALSE(isWindow(hwnd));
    EXPECT_EQ(recorder.seen(),
              (std::vector<std::uint32_t>{kWmNclbuttondown, kWmSyscommand, kWmClose, kWmDestroy, kWmNcdestroy}));
  });
}

TEST(DefaultProcedure, RestoreAndMinimiseCommandsChangeTheState) {
  onFreshThread([] {
    const Hwnd hwnd = createWindow("Def", "d", nullptr, 0, 0, 10, 10);
    showWindow(hwnd, kSwShow);
    // The window has no procedure of its own, so the default one handles the command, directly
    // since this is the owner thread.
    sendMessage(hwnd, kWmSyscommand, kScMinimize, 0);
    EXPECT_TRUE(isIconic(hwnd));
    sendMessage(hwnd, kWmSyscommand, kScRestore, 0);
    EXPECT_FALSE(isIconic(hwnd));
    EXPECT_TRUE(isWindowVisible(hwnd));
  });
}

TEST(DefaultProcedure, OnlyTheOwnerThreadDestroysAWindow) {
  WindowThread owner(nullptr);
  EXPECT_FALSE(destroyWindow(owner.hwnd()));
  EXPECT_TRUE(isWindow(owner.hwnd()));
  // A close sent to the owner runs there and does destroy it.
  sendMessage(owner.hwnd(), kWmClose, 0, 0);
  // The send returns after the owner has handled the close, so no wait is needed. The second
  // destroyWindow fails for another reason than the first: the window no longer exists.
  EXPECT_FALSE(isWindow(owner.hwnd()));
  EXPECT_FALSE(destroyWindow(owner.hwnd()));
}

TEST(Dispatch, IgnoresThreadMessagesAndWindowsOfOtherThreads) {
  std::atomic<int> calls{0};
  WindowThread owner([&](Hwnd, std::uint32_t, WParam, LParam) -> LResult {
    ++calls;
    return 1;
  });
  // The procedure would return 1 and raise the counter, so 0 from the call and a count of 0
  // together show that it was not reached. The test thread does not own this window, and the
  // second message names no window at all.
  EXPECT_EQ(dispatchMessage(Msg{owner.hwnd(), kWmApp, 0, 0}), 0);
  EXPECT_EQ(dispatchMessage(Msg{0, kWmApp, 0, 0}), 0);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tavrix::platform
