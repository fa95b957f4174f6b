// The web view windows' lifecycle: browser arguments, the main and routing message loops driven by
// the messages Windows would post, show/hide/foreground, the wake-up and its watchdog, the message
// dump, and the crash clean-up (orphan browser processes, stale profile locks).
#include "shell/webview_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

#include "platform/files.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "common/text.h"
#include "model/app_dirs.h"
#include "platform/process.h"
#include "platform/sim/sim_process_list.h"
#include "platform/sim/sim_window_host.h"
#include "shell/process_state.h"
#include "support/stand_in_processes.h"
#include "support/subprocess.h"
#include "support/fake_webview.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Hwnd;
using platform::LParam;
using platform::WParam;
using testing::FakeWebView;

// The three values must differ from one another and from kWmAppReqHide. ProcRecorder counts by
// message number, so a clash would let another message satisfy sync(), and brokerStandIn tests
// kWmAppReqHide before kShowRequest, so a show request sharing its number would be taken for a
// hide.
constexpr std::uint32_t kSyncMessage = platform::kWmApp + 0x100;    // a marker the test waits for
constexpr std::uint32_t kFailMessage = platform::kWmApp + 0x101;    // the procedure throws on it
constexpr std::uint32_t kShowRequest = platform::kWmApp + 0x102;    // broker stand-in: show wParam

// Polls `pred` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 3s) {
  // The predicate can run many times on the calling thread, once about every 2 ms, so it should
  // only read state. A timeout gives false and no failure by itself, which is why callers wrap the
  // result in an assertion.
  return CancelToken::background().waitUntil(pred, timeout, 2ms);
}

// What reached a window procedure.
class ProcRecorder {
 public:
  // The returned procedure keeps a pointer to this recorder, so the recorder has to outlive the
  // window and the thread that dispatches its messages. MainWindow and RoutingWindow ensure that
  // by joining their thread in the destructor, before their members go away.
  platform::WindowProc proc() {
    return [this](Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam) -> platform::LResult {
      {
        // The lock covers just the push and is released before the default handling below. If that
        // handling sent another message to the same window, the procedure would be entered again
        // on the same thread and would block on mu_ for good.
        std::lock_guard lock(mu_);
        seen_.push_back(platform::Msg{hwnd, message, wParam, lParam});
      }
      changed_.notify_all();
      // The message is recorded before the throw, so a failing message is still counted. The
      // exception leaves through the dispatch call into the message loop, which is what the
      // failing-procedure test wants to exercise.
      if (message == kFailMessage) throw std::runtime_error("procedure broke");
      return platform::defWindowProc(hwnd, message, wParam, lParam);
    };
  }
  int count(std::uint32_t message) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::ranges::count(seen_, message, &platform::Msg::message));
  }
  // Returns copies, so a test can look at the messages without holding the lock while the UI
  // thread goes on adding to seen_.
  std::vector<platform::Msg> seen(std::uint32_t message) const {
    std::lock_guard lock(mu_);
    std::vector<platform::Msg> out;
    for (const auto& m : seen_) {
      if (m.message == message) out.push_back(m);
    }
    return out;
  }
  // Waits until every message posted to `hwnd`'s thread before this call has been handled.
  void sync(Hwnd hwnd) {
    // The count is read before posting. Read afterwards, it could already include the marker, and
    // the wait would then look for one more that nobody sends. With 2 markers seen so far, the
    // call ends when the third is handled, and since a thread's posted messages are handled in
    // order, the earlier ones are done by then.
    const int before = count(kSyncMessage);
    platform::postMessage(hwnd, kSyncMessage, 0, 0);
    // A failed ASSERT returns from this function alone: the test is marked as failed but its body
    // carries on after sync().
    ASSERT_TRUE(eventually([&] { return count(kSyncMessage) > before; }));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<platform::Msg> seen_;
};

// Stands in for the broker window of the tray code: a deferred hide 20 ms after a hide request
// (a timer whose id is the window), and a show request that runs on the UI thread.
platform::LResult brokerStandIn(Hwnd broker, std::uint32_t message, WParam wParam, LParam lParam) {
  if (message == kWmAppReqHide) {
    platform::setTimer(broker, wParam, 20);
    return 0;
  }
  if (message == platform::kWmTimer) {
    // A window timer repeats until it is killed. Left running, this one would hide the window
    // again 20 ms after any later show.
    platform::killTimer(broker, wParam);
    platform::showWindow(static_cast<Hwnd>(wParam), platform::kSwHide);
    NotifyFrontendStateHidden();
    return 0;
  }
  // Being posted to the broker, the request is handled on the thread that created the broker,
  // which in MainWindow is the UI thread. It therefore takes its turn behind messages already in
  // that queue.
  if (message == kShowRequest) {
    SafeShowWindow(static_cast<Hwnd>(wParam));
    return 0;
  }
  return platform::defWindowProc(broker, message, wParam, lParam);
}

// The main window and its view on their own UI thread running the main message loop, as the
// boot sets them up.
class MainWindow {
 public:
  // Everything is built on the new thread and handed over through the promise. The constructor
  // returns once the handles and the view are set, so the accessors can read them without a lock.
  // The loop may not have started by then, but messages posted in the meantime wait in the
  // thread's queue.
  explicit MainWindow(bool withBroker = false) {
    std::promise<void> ready;
    thread_ = std::thread([&] {
      // Created inside the thread because a window's messages go to the queue of the thread that
      // made it. The 1020 by 660 size is not arbitrary: the restore test expects exactly these
      // numbers in the size message.
      hwnd_ = platform::createWindow("TavrixTestMainWindow", "Tavrix VPN v1.0.185", recorder_.proc(), 0, 0, 1020,
                                     660);
      threadId_ = platform::currentThreadId();
      view_ = std::make_shared<FakeWebView>(hwnd_, threadId_);
      // The broker shares the UI thread with the main window, so one loop serves both, and a
      // marker sent to the main window also waits for messages posted earlier to the broker.
      if (withBroker) broker_ = platform::createWindow("TavrixBrokerClass", "TavrixIPC", brokerStandIn, 0, 0, 0, 0);
      // Registers the handle as the main window; with true as the second argument it would be
      // stored as the routing window. This comes before the loop starts, so the loop finds both
      // the window and its view registered.
      HardenWebViewWindow(hwnd_, false);
      SetGlobalWebView(view_);
      ready.set_value();
      RunSafeWebViewLoop(view_);
    });
    ready.get_future().wait();
  }
  // The thread uses recorder_, view_ and the handles, so it has to be joined before they are
  // destroyed. Destroying a std::thread that is still joinable would also terminate the whole test
  // program.
  ~MainWindow() { stop(); }
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Ends the loop (if still running) and the UI thread.
  void stop() {
    // After a join the thread is no longer joinable, so a second call returns here. That happens
    // whenever a test calls stop() itself and the destructor follows.
    if (!thread_.joinable()) return;
    // The quit goes to the thread and not to a window, so it carries no handle; the log test
    // accordingly looks for hwnd=0x0. Messages posted earlier are ahead of it in the queue and are
    // still handled.
    platform::postThreadMessage(threadId_, platform::kWmQuit, 0, 0);
    thread_.join();
  }
  // Waits until every message posted to the UI thread before this call has been handled.
  void sync() { recorder_.sync(hwnd_); }
  bool loopEnded(std::chrono::milliseconds timeout) const {
    return eventually([&] { return !platform::isWindow(hwnd_); }, timeout);
  }

  Hwnd hwnd() const { return hwnd_; }
  Hwnd broker() const { return broker_; }
  platform::ThreadId threadId() const { return threadId_; }
  FakeWebView& view() { return *view_; }
  ProcRecorder& recorder() { return recorder_; }

 private:
  ProcRecorder recorder_;
  std::thread thread_;
  // Written once by the UI thread before the constructor returns and only read afterwards, which
  // is why neither this handle nor the fields below it need a lock.
  Hwnd hwnd_ = 0;
  Hwnd broker_ = 0;
  platform::ThreadId threadId_ = 0;
  std::shared_ptr<FakeWebView> view_;
};

// What the shell hooks were asked to do.
struct HookCalls {
  // The hooks run on the UI thread while the test reads from its own, hence the atomic here and
  // the mutex around the list. The hooks hold references to this object, so a test declares it
  // before its MainWindow: locals are destroyed in reverse order, and the UI thread is then joined
  // while the object still exists.
  std::atomic<int> gracefulExits{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notifications;

  int notificationCount() {
    std::lock_guard lock(mu);
    return static_cast<int>(notifications.size());
  }
};

// Leaves a hook unset when its argument is missing, because an absent hook is a case of its own.
// No minimizeToTray value stands for an application whose manager does not exist yet, and no
// broker handle makes hiding immediate instead of deferred.
ShellHooks hooksFor(HookCalls& calls, std::optional<bool> minimizeToTray, Hwnd broker = 0) {
  ShellHooks hooks;
  // The setting is copied into the lambda, since the parameter is gone once this function returns.
  // The calls object is captured by reference instead, so its counts are visible to the test.
  if (minimizeToTray) hooks.minimizeToTray = [on = *minimizeToTray] { return on; };
  hooks.gracefulExit = [&calls] { ++calls.gracefulExits; };
  hooks.notify = [&calls](const std::string& title, const std::string& text) {
    std::lock_guard lock(calls.mu);
    calls.notifications.emplace_back(title, text);
  };
  if (broker != 0) hooks.brokerWindow = [broker] { return broker; };
  return hooks;
}

// Every test starts and ends with no windows registered, no hooks and short timings.
class WebViewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the default timings and shortens three of them. Values not set here, such as
    // closeClickInterval, keep their defaults, and the close-button tests that click twice in a
    // row rely on that interval being longer than the gap between two posts.
    WebViewHostTimings timings;
    timings.topmostHold = 20ms;
    timings.orphanPassPause = 5ms;
    timings.lockPassPause = 1ms;
    SetWebViewHostTimings(timings);
  }
  void TearDown() override {
    // The hooks refer to a HookCalls local of the finished test, so they must not stay registered
    // for the next one. The test body's windows are already destroyed by the time this runs, so no
    // loop of theirs can still call them.
    SetShellHooks({});
    // A zero handle clears the registration: first the main window's slot, then the routing
    // window's.
    HardenWebViewWindow(0, false);
    HardenWebViewWindow(0, true);
    SetGlobalWebView(nullptr);
    SetRoutingWebView(nullptr);
    // Reset here too, because a value of true left behind would make WakeupWebView do nothing in
    // later tests.
    appExiting.store(false);
    SetWebViewHostTimings({});
  }
};

// --- browser arguments ---

struct SanitizeCase {
  // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
  // underscores only and requires the names within one suite to be unique.
  const char* name;
  std::string input;
  std::string expected;
};

class SanitizeArgumentsTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeArgumentsTest, DropsForbiddenArgumentsAndKeepsTheRestInOrder) {
  EXPECT_EQ(sanitizeWebViewArguments(GetParam().input), GetParam().expected);
}

// Most cases end in a harmless --x, which shows that the forbidden argument is dropped whole,
// value included, and that its neighbour survives without a stray space. The match ignores case
// and looks anywhere in an argument, so --enable-features=DevToolsThing goes too. Any run of
// spaces, tabs or newlines counts as one separator and comes out as a single space.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SanitizeArgumentsTest,
    ::testing::Values(
        SanitizeCase{"Empty", "", ""},
        SanitizeCase{"OnlySpace", " \t\n ", ""},
        SanitizeCase{"KeepsHarmlessInOrderWithSingleSpaces", "--lang=ru\t --a   --b\n--c", "--lang=ru --a --b --c"},
        SanitizeCase{"RemoteDebugging", "--remote-debugging-port=9222 --x", "--x"},
        SanitizeCase{"DevTools", "--auto-open-devtools-for-tabs --x", "--x"},
        SanitizeCase{"RemoteAllowOrigins", "--remote-allow-origins=* --x", "--x"},
        SanitizeCase{"LoadExtension", "--load-extension=C:\\evil --x", "--x"},
        SanitizeCase{"CustomDevtoolsFrontend", "--custom-devtools-frontend=http://a --x", "--x"},
        SanitizeCase{"HostRules", "--host-rules=MAP_*_127.0.0.1 --x", "--x"},
        SanitizeCase{"ProxyServer", "--proxy-server=socks5://1.2.3.4:1080 --x", "--x"},
        SanitizeCase{"DisableWebSecurity", "--disable-web-security --x", "--x"},
        SanitizeCase{"UserDataDir", "--user-data-dir=C:\\other --x", "--x"},
        SanitizeCase{"AnyCase", "--Remote-Debugging-Pipe --PROXY-SERVER=a --x", "--x"},
        SanitizeCase{"FragmentAnywhereInTheArgument", "--enable-features=DevToolsThing --x", "--x"}),
    [](const auto& p) { return std::string(p.param.name); });

struct EnvCase {
  const char* name;
  // No value means that the variable does not exist at all, which is not the same as its being set
  // to an empty text.
  std::optional<std::string> before;
  std::string after;
};

class BrowserEnvironmentTest : public ::testing::TestWithParam<EnvCase> {
 protected:
  // The environment belongs to the whole process, so the value found here is put back in TearDown.
  // A variable that did not exist is removed again and not left behind as an empty one.
  void SetUp() override { saved_ = platform::getEnv(kWebViewArgumentsVariable); }
  void TearDown() override {
    if (saved_) {
      platform::setEnv(kWebViewArgumentsVariable, *saved_);
    } else {
      ::unsetenv(std::string(kWebViewArgumentsVariable).c_str());
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_P(BrowserEnvironmentTest, AddsTheBackgroundArgumentsToTheCleanedOnes) {
  // Created before the call under test, because that call also prepares the application folder,
  // which should then belong to the simulated host.
  testing::ScopedSimHost host;
  if (GetParam().before) {
    // In the other case the variable is removed explicitly, since the shell that started the tests
    // may have set it.
    platform::setEnv(kWebViewArgumentsVariable, *GetParam().before);
  } else {
    ::unsetenv(std::string(kWebViewArgumentsVariable).c_str());
  }
  InitTSFProtectionAndWebViewEnv();
  // getEnv gives an optional, so a variable that is missing altogether also fails this comparison
  // instead of passing as empty text.
  EXPECT_EQ(platform::getEnv(kWebViewArgumentsVariable), GetParam().after);
  EXPECT_TRUE(platform::getEnv("WEBVIEW2_USER_DATA_FOLDER")) << "the application folder was prepared";
}

// The input is cleaned first and our arguments then follow: with a proxy and --lang=ru given, the
// proxy is dropped and the result is --lang=ru, a space and the added text. If the input already
// switches WinUseTSF off, nothing is added and the cleaned input stands as it is.
INSTANTIATE_TEST_SUITE_P(
    Variable, BrowserEnvironmentTest,
    ::testing::Values(
        EnvCase{"Unset", std::nullopt, std::string(browserArgumentsAdded)},
        EnvCase{"OnlyForbidden", "--proxy-server=http://1.2.3.4:8080", std::string(browserArgumentsAdded)},
        EnvCase{"ProxyAndLanguage", "--proxy-server=http://1.2.3.4:8080 --lang=ru",
                "--lang=ru " + std::string(browserArgumentsAdded)},
        EnvCase{"TsfAlreadyChosen", "--disable-features=WinUseTSF --lang=ru", "--disable-features=WinUseTSF --lang=ru"},
        // The text-services choice is respected, but never as a way around the forbidden list.
        EnvCase{"TsfChosenStillCleaned", "--disable-features=WinUseTSF --remote-debugging-port=9222 --lang=ru",
                "--disable-features=WinUseTSF --lang=ru"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BrowserArguments, TurnOffBackgroundThrottlingAndTextServices) {
  const std::string added(browserArgumentsAdded);
  for (const char* part : {"WinUseTSF", "CalculateNativeWinOcclusion", "IntensiveWakeUpThrottling", "SleepingTabs",
                           "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding",
                           "--disable-background-timer-throttling"}) {
    EXPECT_NE(added.find(part), std::string::npos) << part;
  }
  // Our own text goes through the same filter as a value from outside. Equality also fixes its
  // form: single spaces, none at either end, and no argument containing a forbidden fragment.
  EXPECT_EQ(sanitizeWebViewArguments(added), added) << "our own arguments pass the filter";
}

// --- window registry, centring, foreground ---

TEST_F(WebViewHostTest, RegistersTheWindowsAndViews) {
  // The handles in this test belong to no window. They are merely stored and compared, so
  // registration must not depend on the window's existence.
  auto view = std::make_shared<FakeWebView>(0x100, 1);
  SetGlobalWebView(view);
  EXPECT_EQ(GetGlobalWebView(), view);
  HardenWebViewWindow(0x1230, false);
  HardenWebViewWindow(0x4560, true);
  SetRoutingWebView(view);
  EXPECT_EQ(mainWindowHandle.load(), 0x1230u);
  EXPECT_EQ(routingWindowHandleCopy.load(), 0x4560u);
  // The routing handle and view are plain variables guarded by this mutex, so they are read under
  // it. routingWindowHandleCopy holds the same handle as an atomic, for reading without the lock.
  std::lock_guard lock(routingWindowMu);
  EXPECT_EQ(routingWindowHandle, 0x4560u);
  EXPECT_EQ(routingWebView, view);
}

struct CenterCase {
  const char* name;
  int width, height;
  std::string expected;
};

class CenterWindowTest : public WebViewHostTest, public ::testing::WithParamInterface<CenterCase> {};

TEST_P(CenterWindowTest, CentresOnThePrimaryScreenWithoutChangingTheZOrder) {
  // The window is created, moved and examined on one thread of its own, because a window belongs
  // to the thread that creates it. The join keeps the parameter and the fixture alive until the
  // checks are done.
  std::thread([] {
    const Hwnd hwnd = platform::createWindow("Centre", "c", nullptr, 5, 5, 10, 10);
    CenterWindow(hwnd, GetParam().width, GetParam().height);
    EXPECT_EQ(sim::countWindowEvents(hwnd, GetParam().expected), 1) << ::testing::PrintToString(sim::window(hwnd)->events);
  }).join();
}

// The expected text lists position, size and flags for a 1920 by 1080 screen. For 1020 by 660 the
// corner is (1920 - 1020) / 2 = 450 and (1080 - 660) / 2 = 210. A width of 2000 would give -40,
// which is raised to 0 so that the left edge stays on the screen, while a height of 100 still
// gives 490.
INSTANTIATE_TEST_SUITE_P(Sizes, CenterWindowTest,
                         ::testing::Values(CenterCase{"MainWindow", 1020, 660, "SetWindowPos 0 450 210 1020 660 0x4"},
                                           CenterCase{"LargerThanScreen", 2000, 1200, "SetWindowPos 0 0 0 2000 1200 0x4"},
                                           CenterCase{"WiderOnly", 2000, 100, "SetWindowPos 0 0 490 2000 100 0x4"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WebViewHostTest, ForegroundRestoresRaisesAndDropsTopmostAfterAMoment) {
  std::thread([] {
    const Hwnd hwnd = platform::createWindow("Fore", "f", nullptr, 0, 0, 100, 100);
    // Starts out minimised so that the first call takes the restoring path; the normal path is
    // checked further down with a window that is not minimised.
    platform::showWindow(hwnd, platform::kSwMinimize);
    // The simulator's record of these calls is shared by the tests of the process, so later checks
    // compare against this starting size and not against zero.
    const auto allowedBefore = sim::allowSetForegroundCalls().size();
    ForceWindowToForeground(hwnd);
    auto state = sim::window(hwnd);
    ASSERT_TRUE(state);
    // The order matters as well as the content: the window is restored before it is made topmost,
    // and it is raised before it asks for the foreground. The first entry comes from the
    // minimising above, not from the function under test.
    const std::vector<std::string> expected{"ShowWindow 6", "ShowWindow 9", "SetWindowPos -1 0 0 0 0 0x4043",
                                            "BringWindowToTop", "SetForegroundWindow"};
    EXPECT_EQ(state->events, expected);
    EXPECT_TRUE(state->topmost);
    EXPECT_FALSE(state->minimized);
    EXPECT_EQ(platform::foregroundWindow(), hwnd);
    const auto allowed = sim::allowSetForegroundCalls();
    ASSERT_EQ(allowed.size(), allowedBefore + 1);
    EXPECT_EQ(allowed.back(), platform::kAsfwAny);

    // Topmost is dropped after the hold time, which SetUp cuts to 20 ms, so the test has to poll.
    // The same wait before the next calls keeps a drop still pending from one call out of the
    // checks of the next.
    ASSERT_TRUE(eventually([&] { return !sim::window(hwnd)->topmost; }));
    EXPECT_EQ(sim::window(hwnd)->events.back(), "SetWindowPos -2 0 0 0 0 0x4053");

    ForceWindowToForeground(hwnd);
    EXPECT_EQ(sim::countWindowEvents(hwnd, "ShowWindow 1"), 1) << "a window that is not minimised is shown normally";
    ASSERT_TRUE(eventually([&] { return !sim::window(hwnd)->topmost; }));

    // Hidden within the topmost moment: dropping topmost does not show it again.
    ForceWindowToForeground(hwnd);
    platform::showWindow(hwnd, platform::kSwHide);
    ASSERT_TRUE(eventually([&] { return !sim::window(hwnd)->topmost; }));
    // The flags differ from the earlier 0x4053 in the bit 0x40, which is left out when the window
    // is no longer visible. That is how dropping topmost avoids bringing a hidden window back.
    EXPECT_EQ(sim::window(hwnd)->events.back(), "SetWindowPos -2 0 0 0 0 0x4013");
    EXPECT_FALSE(platform::isWindowVisible(hwnd));

    ForceWindowToForeground(0);
    ForceWindowToForeground(0xDEAD0);
    // Three calls had a real window: the minimised one, the normal one and the one hidden right
    // after. The zero handle and the unknown one add nothing, so the count stands at three above
    // the start.
    EXPECT_EQ(sim::allowSetForegroundCalls().size(), allowedBefore + 3) << "no handle, no window: nothing done";
  }).join();
}

// --- the main message loop ---

TEST_F(WebViewHostTest, CloseButtonTwiceWithMinimizeToTrayHidesOnceAndNotifiesOnce) {
  HookCalls calls;
  MainWindow main;
  // The hooks are global and are installed while the loop is already running, so this must come
  // before the first message that needs them.
  SetShellHooks(hooksFor(calls, true));
  platform::showWindow(main.hwnd(), platform::kSwShow);

  // A quick double press on the close button arrives as a button-down and then a double-click
  // message. Both ask for a close, and the second falls within the click interval, so it is
  // swallowed without a second hide.
  platform::postMessage(main.hwnd(), platform::kWmNclbuttondown, platform::kHtclose, 0);
  platform::postMessage(main.hwnd(), platform::kWmNclbuttondblclk, platform::kHtclose, 0);
  main.sync();

  EXPECT_FALSE(platform::isWindowVisible(main.hwnd()));
  EXPECT_TRUE(platform::isWindow(main.hwnd()));
  EXPECT_EQ(sim::countWindowEvents(main.hwnd(), "ShowWindow 0"), 1);
  // The list is read without its mutex further down. That works because sync() has returned, so
  // the UI thread is past both clicks. The ASSERT keeps an empty list from being indexed.
  ASSERT_EQ(calls.notificationCount(), 1);
  EXPECT_EQ(calls.notifications[0].first, "Tavrix свернут в трей");
  EXPECT_EQ(calls.notifications[0].second, "Приложение продолжает работать в фоне. Нажмите на значок для открытия.");
  EXPECT_EQ(main.view().count(kBlurScript), 1);
  EXPECT_EQ(main.view().count(kHiddenScript), 1);
  EXPECT_EQ(main.view().foreignEvaluations(), 0) << "scripts run on the window's thread";
  EXPECT_EQ(main.recorder().count(platform::kWmNclbuttondown) + main.recorder().count(platform::kWmNclbuttondblclk), 0)
      << "the clicks are not passed on";
  EXPECT_EQ(calls.gracefulExits.load(), 0);
}

TEST_F(WebViewHostTest, CloseButtonHidesAgainOnceTheIntervalHasPassed) {
  // Copies the timings now in force, so the short values from SetUp stay and just the click
  // interval changes.
  WebViewHostTimings timings = webViewHostTimings();
  timings.closeClickInterval = 60ms;
  SetWebViewHostTimings(timings);
  HookCalls calls;
  MainWindow main;
  SetShellHooks(hooksFor(calls, true));

  platform::postMessage(main.hwnd(), platform::kWmNclbuttondown, platform::kHtclose, 0);
  main.sync();
  // 100 ms lies well past the 60 ms interval, so the second click counts as a new request and not
  // as a repeat of the first.
  std::this_thread::sleep_for(100ms);
  platform::postMessage(main.hwnd(), platform::kWmNclbuttondown, platform::kHtclose, 0);
  main.sync();
  EXPECT_EQ(calls.notificationCount(), 2);
  // Counts requests to hide and not changes of visibility: this window was never shown, and the
  // second hide is still recorded.
  EXPECT_EQ(sim::countWindowEvents(main.hwnd(), "ShowWindow 0"), 2);
}

struct CloseCase {
  const char* name;
  std::uint32_t message;
  WParam wParam;
};

class CloseWithoutTrayTest : public WebViewHostTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseWithoutTrayTest, EndsTheApplicationThroughTheGracefulExit) {
  // Both a setting of false and a missing setting must end the application. A new window and fresh
  // counters are built in each round, so every expected count is for a single close.
  for (std::optional<bool> setting : {std::optional<bool>(false), std::optional<bool>()}) {
    SCOPED_TRACE(setting ? "MinimizeToTray off" : "no manager yet");
    HookCalls calls;
    MainWindow main;
    SetShellHooks(hooksFor(calls, setting));
    platform::showWindow(main.hwnd(), platform::kSwShow);
    platform::postMessage(main.hwnd(), GetParam().message, GetParam().wParam, 0);
    main.sync();
    EXPECT_EQ(calls.gracefulExits.load(), 1);
    EXPECT_EQ(calls.notificationCount(), 0);
    EXPECT_TRUE(platform::isWindowVisible(main.hwnd()));
    EXPECT_TRUE(platform::isWindow(main.hwnd())) << "the loop does not destroy the window itself";
    // The recorder sees what the loop dispatches, so a count of zero means the loop consumed the
    // message. Passed on, the default handling of a close would destroy the window.
    EXPECT_EQ(main.recorder().count(GetParam().message), 0) << "the close is not passed on";
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, CloseWithoutTrayTest,
                         ::testing::Values(CloseCase{"CloseMessage", platform::kWmClose, 0},
                                           CloseCase{"CloseCommand", platform::kWmSyscommand, platform::kScClose},
                                           CloseCase{"CloseButton", platform::kWmNclbuttondown, platform::kHtclose},
                                           CloseCase{"CloseButtonDoubleClick", platform::kWmNclbuttondblclk,
                                                     platform::kHtclose}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WebViewHostTest, CloseCommandWithMinimizeToTrayHidesEveryTime) {
  HookCalls calls;
  MainWindow main;
  SetShellHooks(hooksFor(calls, true));
  // The click interval applies to the close button only. A close command and a close message
  // arriving back to back each hide the window, which gives two notifications.
  platform::postMessage(main.hwnd(), platform::kWmSyscommand, platform::kScClose, 0);
  platform::postMessage(main.hwnd(), platform::kWmClose, 0, 0);
  main.sync();
  EXPECT_EQ(calls.notificationCount(), 2);
  EXPECT_EQ(calls.gracefulExits.load(), 0);
  EXPECT_EQ(main.recorder().count(platform::kWmClose), 0);
}

TEST_F(WebViewHostTest, WithoutAnExitRoutineACloseEndsTheLoop) {
  testing::LogCapture log;
  MainWindow main;
  platform::postMessage(main.hwnd(), platform::kWmClose, 0, 0);
  // The join also makes the log complete: the lines about the end of the loop are written on the
  // UI thread, so reading the text earlier could miss them.
  main.stop();  // returns because the loop ended by itself; stop() only joins then
  const std::string text = log.text();
  EXPECT_NE(text.find("RunSafeWebViewLoop: loop terminating (ret=0, msg=0x12, "
                      "err=The operation completed successfully.)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("RunSafeWebViewLoop: message pump ended"), std::string::npos);
}

TEST_F(WebViewHostTest, RestoreWakesThePageAfterTheWindowSettled) {
  MainWindow main;
  platform::showWindow(main.hwnd(), platform::kSwShow);
  platform::showWindow(main.hwnd(), platform::kSwMinimize);
  platform::postMessage(main.hwnd(), platform::kWmSyscommand, platform::kScRestore, 0);

  // The wake-up is delayed until the window has settled, so a sync() straight after the post could
  // return before it ran. Hence the polling.
  ASSERT_TRUE(eventually([&] { return main.view().count(kWakeupScript) == 1; }));
  EXPECT_FALSE(platform::isIconic(main.hwnd())) << "the restore itself went on to the window";
  const auto sizes = main.recorder().seen(platform::kWmSize);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].wParam, 0u);
  // The size message packs the height into the upper 16 bits and the width into the lower ones.
  // For 660 and 1020 that is 0x294 and 0x3FC, together 0x29403FC: the window's own size, so the
  // page is told to lay itself out for what is really on screen.
  EXPECT_EQ(sizes[0].lParam, (660 << 16) | 1020);
  EXPECT_EQ(sim::countWindowEvents(main.hwnd(), "RedrawWindow 0x85"), 1);
  // Lets the queue drain and counts again, so that a second wake-up already waiting there would be
  // noticed.
  main.sync();
  EXPECT_EQ(main.view().count(kWakeupScript), 1) << "one restore, one wake-up";
}

TEST_F(WebViewHostTest, WakeupSkipsMinimisedWindowsAndAnExitingApplication) {
  MainWindow main;
  platform::showWindow(main.hwnd(), platform::kSwShow);
  platform::showWindow(main.hwnd(), platform::kSwMinimize);
  // Three refusals follow one after another: a minimised window, an exiting application and a
  // handle without a window. The restore in between goes straight to the platform, not through the
  // loop, so it causes no wake-up of its own.
  WakeupWebView(main.hwnd());
  platform::showWindow(main.hwnd(), platform::kSwRestore);
  appExiting.store(true);
  WakeupWebView(main.hwnd());
  WakeupWebView(0xDEAD0);
  main.sync();
  EXPECT_EQ(sim::countWindowEvents(main.hwnd(), "RedrawWindow 0x85"), 0);
  EXPECT_EQ(main.view().count(kWakeupScript), 0);
  appExiting.store(false);
  // The same call now works once the flag is cleared, which shows that the zero counts above come
  // from the refusals and not from a view that could not be reached.
  WakeupWebView(main.hwnd());
  ASSERT_TRUE(eventually([&] { return main.view().count(kWakeupScript) == 1; }));
}

TEST_F(WebViewHostTest, AFailingWindowProcedureIsLoggedAndTheLoopGoesOn) {
  testing::LogCapture log;
  MainWindow main;
  platform::postMessage(main.hwnd(), kFailMessage, 0, 0);
  // The marker is posted after the failing message, so its arrival is the proof that the loop
  // survived the exception.
  main.sync();
  const std::string expected =
      strf("RECOVERED PANIC in DispatchMessageW (msg=0x%x, hwnd=0x%llx): procedure broke", kFailMessage,
           static_cast<unsigned long long>(main.hwnd()));
  EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
}

TEST_F(WebViewHostTest, TheLoopLogsItsLifeAndDumpsTheLastMessages) {
  testing::LogCapture log;
  {
    // The inner scope ends the window before the log is read. Its destructor joins the UI thread,
    // and the closing lines and the dump are written there after the pump has ended.
    MainWindow main;
    platform::postMessage(main.hwnd(), platform::kWmSyscommand, 0xF030, 0);  // logged, then dispatched
    main.sync();
  }
  const std::string text = log.text();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(RunSafeWebViewLoop: starting message pump \(mainHWND=0x[0-9a-f]+, brokerHwnd=0x0\))")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(RunSafeWebViewLoop: msg #\d+ \(ret=1, msg=0x112, hwnd=0x[0-9a-f]+, wParam=0xf030\))")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(RunSafeWebViewLoop: msg #\d+ \(ret=0, msg=0x12, hwnd=0x0, wParam=0x0\))")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(=== DUMP OF LAST \d+ WINDOW MESSAGES \(Total seen: \d+\) ===)")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(  \[\d\d:\d\d:\d\d\.\d{3}\] #\d+ \(msg=0x12, hwnd=0x0, wParam=0x0, lParam=0x0\))")))
      << "the quit message is the last one recorded";
  EXPECT_LT(text.find("message pump ended"), text.find("=== DUMP OF LAST"));
}

// --- hide and show ---

TEST_F(WebViewHostTest, HideThenShowWithinTheBrokerDelayLeavesTheWindowShown) {
  HookCalls calls;
  MainWindow main(true);
  // The broker's handle exists only after MainWindow has been constructed, so the hooks cannot be
  // built any earlier.
  SetShellHooks(hooksFor(calls, true, main.broker()));
  platform::showWindow(main.hwnd(), platform::kSwShow);

  // Without a show, the broker hides it a moment later: the deferred hide is real.
  SafeHideWindow(main.hwnd());
  // First proves that the deferred hide happens when nothing stops it. Otherwise a broker that
  // never hid anything would pass the second half of the test as well.
  ASSERT_TRUE(eventually([&] { return !platform::isWindowVisible(main.hwnd()); }));
  ASSERT_TRUE(eventually([&] { return main.view().count(kHiddenScript) == 1; }));

  SafeShowWindow(main.hwnd());
  ASSERT_TRUE(platform::isWindowVisible(main.hwnd()));
  // A hide, and a show that reaches the UI thread right after it (a tray click, a second instance).
  SafeHideWindow(main.hwnd());
  // Sent as a message so that the show runs on the UI thread, where the broker's timer is handled
  // too. The show has to cancel the pending hide, or the window would vanish 20 ms later.
  platform::postMessage(main.broker(), kShowRequest, main.hwnd(), 0);
  main.sync();
  std::this_thread::sleep_for(60ms);  // well past the broker's 20 ms
  // The first sync() covers the show itself. This one, after the wait, covers whatever a timer
  // that was not cancelled would have put in the queue.
  main.sync();
  EXPECT_TRUE(platform::isWindowVisible(main.hwnd()));
  EXPECT_EQ(sim::countWindowEvents(main.hwnd(), "ShowWindow 0"), 1) << "only the first hide happened";
  // The page loses its focus at each hide request, also at the one that the show cancels, so two
  // requests give two scripts although the window was hidden just once.
  EXPECT_EQ(main.view().count(kBlurScript), 2);
  EXPECT_GE(main.view().count(kShownScript), 2);
  EXPECT_GE(main.view().count(kWakeupScript), 2) << "every show wakes the page";
}

TEST_F(WebViewHostTest, WithoutABrokerHidingIsImmediate) {
  MainWindow main;
  platform::showWindow(main.hwnd(), platform::kSwShow);
  SafeHideWindow(main.hwnd());
  // No broker is registered, so the window is already hidden when the call returns. The page's
  // scripts run on the UI thread, which is why their counts are checked after a sync().
  EXPECT_FALSE(platform::isWindowVisible(main.hwnd()));
  SafeShowWindow(main.hwnd());
  EXPECT_TRUE(platform::isWindowVisible(main.hwnd()));
  EXPECT_EQ(platform::foregroundWindow(), main.hwnd());
  main.sync();
  EXPECT_EQ(main.view().count(kHiddenScript), 1);
  EXPECT_EQ(main.view().count(kShownScript), 1);
  // An unknown handle and a zero one must simply be ignored. Getting past these two lines is the
  // whole check.
  SafeHideWindow(0xDEAD0);
  SafeShowWindow(0);
}

// The routing window on its own thread with its own loop and view.
class RoutingWindow {
 public:
  // Built like MainWindow, with the same handover through the promise, but registered as the
  // routing window and served by the routing loop, which is given its window directly. The handles
  // and the view are set before ready, so they need no lock.
  RoutingWindow() {
    std::promise<void> ready;
    thread_ = std::thread([&] {
      hwnd_ = platform::createWindow("TavrixTestRoutingWindow", "Routing", recorder_.proc(), 0, 0, 900, 700);
      threadId_ = platform::currentThreadId();
      view_ = std::make_shared<FakeWebView>(hwnd_, threadId_);
      HardenWebViewWindow(hwnd_, true);
      SetRoutingWebView(view_);
      ready.set_value();
      RunSafeRoutingLoop(hwnd_);
    });
    ready.get_future().wait();
  }
  // Ends the loop and joins before the members are destroyed. Tests declare the main window first,
  // so this window is gone before the main one, which its close handling brings forward.
  ~RoutingWindow() {
    platform::postThreadMessage(threadId_, platform::kWmQuit, 0, 0);
    thread_.join();
  }
  void sync() { recorder_.sync(hwnd_); }
  Hwnd hwnd() const { return hwnd_; }
  FakeWebView& view() { return *view_; }
  ProcRecorder& recorder() { return recorder_; }

 private:
  ProcRecorder recorder_;
  std::thread thread_;
  Hwnd hwnd_ = 0;
  platform::ThreadId threadId_ = 0;
  std::shared_ptr<FakeWebView> view_;
};

TEST_F(WebViewHostTest, ClosingTheRoutingWindowHidesItAndBringsTheMainWindowForward) {
  MainWindow main;
  RoutingWindow routing;
  platform::showWindow(main.hwnd(), platform::kSwShow);
  platform::showWindow(routing.hwnd(), platform::kSwShow);
  // Puts the routing window in front first; otherwise the main window might already be the
  // foreground window and the check below would prove nothing.
  platform::setForegroundWindow(routing.hwnd());
  const int mainForegroundBefore = sim::countWindowEvents(main.hwnd(), "SetForegroundWindow");

  platform::postMessage(routing.hwnd(), platform::kWmClose, 0, 0);
  routing.sync();
  EXPECT_FALSE(platform::isWindowVisible(routing.hwnd()));
  EXPECT_TRUE(platform::isWindow(routing.hwnd())) << "the routing window lives until the application exits";
  EXPECT_EQ(platform::foregroundWindow(), main.hwnd());
  EXPECT_EQ(sim::countWindowEvents(main.hwnd(), "SetForegroundWindow"), mainForegroundBefore + 1);
  EXPECT_EQ(routing.view().count(kBlurScript), 1) << "the routing page lost its focus first";
  EXPECT_EQ(main.view().count(kBlurScript), 0);
  EXPECT_EQ(routing.recorder().count(platform::kWmClose), 0);

  // Close-button clicks: one hide per interval, never passed on.
  SafeShowWindow(routing.hwnd());
  platform::postMessage(routing.hwnd(), platform::kWmNclbuttondown, platform::kHtclose, 0);
  platform::postMessage(routing.hwnd(), platform::kWmNclbuttondown, platform::kHtclose, 0);
  routing.sync();
  EXPECT_FALSE(platform::isWindowVisible(routing.hwnd()));
  // One hide from the close message and one from the two clicks: the second click falls within the
  // interval and is dropped.
  EXPECT_EQ(sim::countWindowEvents(routing.hwnd(), "ShowWindow 0"), 2);
  EXPECT_EQ(routing.recorder().count(platform::kWmNclbuttondown), 0);
  EXPECT_EQ(routing.view().foreignEvaluations(), 0);
}

TEST_F(WebViewHostTest, RestoringTheRoutingWindowWakesItsOwnPage) {
  MainWindow main;
  RoutingWindow routing;
  platform::showWindow(routing.hwnd(), platform::kSwMinimize);
  platform::postMessage(routing.hwnd(), platform::kWmSyscommand, platform::kScRestore, 0);
  ASSERT_TRUE(eventually([&] { return routing.view().count(kWakeupScript) == 1; }));
  // Both windows have a view registered, so this shows that the wake-up picks the view belonging
  // to the restored window and does not fall back to the main one.
  EXPECT_EQ(main.view().count(kWakeupScript), 0);
  EXPECT_EQ(sim::countWindowEvents(routing.hwnd(), "RedrawWindow 0x85"), 1);
}

// --- the lifecycle watchdog ---

TEST_F(WebViewHostTest, WatchdogWakesTheMainWindowWhenItComesBack) {
  MainWindow main;
  TaskGroup tasks;
  // A child token, so that cancelling it at the end of the test stops this watchdog and leaves the
  // background token alone.
  const CancelToken token = CancelToken::background().child();
  StartWebViewLifecycleWatchdog(tasks, token, 10ms);

  // Hidden at the start, then shown: a return from invisible.
  platform::showWindow(main.hwnd(), platform::kSwShow);
  ASSERT_TRUE(eventually([&] { return main.view().count(kWakeupScript) == 1; }));
  // Minimised, then restored behind the loop's back: a return from minimised.
  platform::showWindow(main.hwnd(), platform::kSwMinimize);
  // Five times the 10 ms period, so the watchdog has time to see the minimised state. It reacts to
  // a change between two looks, and a minimise and restore that fit between them would go
  // unnoticed.
  std::this_thread::sleep_for(50ms);
  main.sync();
  EXPECT_EQ(main.view().count(kWakeupScript), 1) << "no wake-up while it stays minimised";
  // Called directly, so the loop gets no restore command and does not wake the page itself. The
  // second wake-up can come from the watchdog alone.
  platform::showWindow(main.hwnd(), platform::kSwRestore);
  ASSERT_TRUE(eventually([&] { return main.view().count(kWakeupScript) == 2; }));
  // Hidden and shown again.
  platform::showWindow(main.hwnd(), platform::kSwHide);
  std::this_thread::sleep_for(50ms);
  platform::showWindow(main.hwnd(), platform::kSwShow);
  ASSERT_TRUE(eventually([&] { return main.view().count(kWakeupScript) == 3; }));

  // Cancel comes before join, because the watchdog runs until its token is cancelled and the join
  // would otherwise wait for ever. Both happen while the window still exists.
  token.cancel();
  tasks.join();
}

// --- the message dump ---

struct DumpCase {
  const char* name;
  int messages;
  // The number of the oldest message still held. Up to 100 messages that is 1; beyond it, the
  // total minus 99, so 250 messages give 151.
  int firstListed;
};

class MessageDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(MessageDumpTest, ListsTheLastHundredOldestFirst) {
  RecentMessageRing ring;
  for (int i = 1; i <= GetParam().messages; ++i) {
    // Each field is derived from i in its own way: message 0x400 + i, wParam i and lParam 2 * i.
    // Swapped fields or a line made of two messages therefore show up in the checks below.
    ring.record(platform::Msg{static_cast<Hwnd>(0x10010), static_cast<std::uint32_t>(0x400 + i),
                              static_cast<WParam>(i), static_cast<LParam>(2 * i)},
                i);
  }
  testing::LogCapture log;
  ring.dumpToLog();
  const std::string text = log.text();
  // For 250 messages this is 250 - 151 + 1 = 100. For none it is 0 - 1 + 1 = 0, so an empty ring
  // still writes its heading, with a count of 0.
  const int listed = GetParam().messages - GetParam().firstListed + 1;
  EXPECT_NE(text.find(strf("=== DUMP OF LAST %d WINDOW MESSAGES (Total seen: %d) ===", listed, GetParam().messages)),
            std::string::npos)
      << text;
  const std::regex line(R"(  \[\d\d:\d\d:\d\d\.\d{3}\] #(\d+) \(msg=0x([0-9a-f]+), hwnd=0x10010, wParam=0x([0-9a-f]+), lParam=0x([0-9a-f]+)\))");
  std::vector<int> numbers;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    const int n = std::stoi((*it)[1]);
    numbers.push_back(n);
    EXPECT_EQ(std::stoi((*it)[2], nullptr, 16), 0x400 + n);
    EXPECT_EQ(std::stoi((*it)[3], nullptr, 16), n);
    EXPECT_EQ(std::stoi((*it)[4], nullptr, 16), 2 * n);
  }
  std::vector<int> expected(static_cast<std::size_t>(listed));
  std::iota(expected.begin(), expected.end(), GetParam().firstListed);
  // Compares the whole sequence, so a gap, a repeated line or a wrong order fails even when the
  // number of lines is right.
  EXPECT_EQ(numbers, expected);
}

// The counts sit around the ring's capacity of 100: exactly full loses nothing, one more drops
// message 1, and 250 goes round more than twice.
INSTANTIATE_TEST_SUITE_P(Counts, MessageDumpTest,
                         ::testing::Values(DumpCase{"None", 0, 1}, DumpCase{"Few", 3, 1},
                                           DumpCase{"ExactlyFull", 100, 1}, DumpCase{"OneOver", 101, 2},
                                           DumpCase{"TwoHundredFifty", 250, 151}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- crash clean-up ---

TEST_F(WebViewHostTest, KillsOrphanBrowserProcessesAndLeavesTheOthers) {
  testing::StandInProcesses standIns;
  const pid_t orphan = standIns.startOrphan("msedgewebview2.exe");
  // Process names on Windows ignore case, so this spelling has to be recognised as the same
  // program.
  const pid_t orphanOtherCase = standIns.startOrphan("MSEdgeWebView2.EXE");
  // A browser process whose parent still runs belongs to a living application and must be left
  // alone; being an orphan is what decides, not the name by itself.
  const auto withParent = standIns.startWithLiveParent("msedgewebview2.exe");
  const pid_t otherOrphan = standIns.startOrphan("notepad.exe");
  // Only the processes of this test may be ended, whatever else runs on the machine.
  sim::limitTerminationTo(std::set<std::uint32_t>{static_cast<std::uint32_t>(orphan),
                                                  static_cast<std::uint32_t>(orphanOtherCase),
                                                  static_cast<std::uint32_t>(withParent.parent),
                                                  static_cast<std::uint32_t>(withParent.child),
                                                  static_cast<std::uint32_t>(otherOrphan)});
  const int terminated = KillAllOrphanWebView2();
  // Lifted right after the call and before any check, because the limit is global to the simulator
  // and would otherwise remain for later tests.
  sim::limitTerminationTo(std::nullopt);

  EXPECT_EQ(terminated, 2);
  // Collects the ended process and gives the signal that ended it, which tells a forced end from a
  // process that simply finished.
  EXPECT_EQ(testing::StandInProcesses::reap(orphan, 5s), std::optional<int>(SIGKILL));
  EXPECT_EQ(testing::StandInProcesses::reap(orphanOtherCase, 5s), std::optional<int>(SIGKILL));
  EXPECT_TRUE(testing::StandInProcesses::running(withParent.child)) << "its parent still runs";
  EXPECT_TRUE(testing::StandInProcesses::running(withParent.parent));
  EXPECT_TRUE(testing::StandInProcesses::running(otherOrphan)) << "another program";
}

TEST_F(WebViewHostTest, RemovesStaleProfileLocksAtAnyDepthButNeverFolders) {
  testing::TempDir app;
  const fs::path profile = app.path() / "webview_data";
  fs::create_directories(profile / "EBWebView" / "Default" / "deep");
  fs::create_directories(profile / "SingletonFolder");
  fs::create_directories(profile / "folder.lock");
  fs::create_symlink("host-1234", profile / "SingletonLock");  // Chromium's locks are dangling links
  const std::vector<fs::path> locks{profile / "EBWebView" / "SingletonCookie",
                                    profile / "EBWebView" / "Default" / "deep" / "LOCK.lock",
                                    profile / "EBWebView" / "Default" / "x.lock"};
  // Near misses that must stay: a name with lock but no .lock ending, Singleton in the middle of a
  // name instead of at its start, and a .lock followed by another extension. The two files inside
  // folders with lock-like names show that neither the folder nor its contents are removed.
  const std::vector<fs::path> kept{profile / "EBWebView" / "Default" / "Preferences",
                                   profile / "EBWebView" / "lockfile", profile / "EBWebView" / "MySingleton",
                                   profile / "SingletonFolder" / "data", profile / "folder.lock" / "keep.txt",
                                   profile / "x.lock.bak"};
  for (const auto& f : locks) ASSERT_TRUE(platform::writeFile(f, "x"));
  for (const auto& f : kept) ASSERT_TRUE(platform::writeFile(f, "x"));

  cleanStaleWebViewLocks(app.path());

  // Looks at the link itself. fs::exists follows links and reports false for a dangling one, so it
  // would pass even if the lock were still there.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(profile / "SingletonLock")));
  for (const auto& f : locks) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::is_directory(profile / "SingletonFolder"));
  EXPECT_TRUE(fs::is_directory(profile / "folder.lock"));
}

TEST_F(WebViewHostTest, WithoutAFolderTheApplicationFolderIsCleaned) {
  // Created before GetSafeAppDir is called, so that the lock is written to and removed from the
  // simulated host's folder.
  testing::ScopedSimHost host;
  const fs::path lock = GetSafeAppDir() / "webview_data" / "SingletonSocket";
  fs::create_directories(lock.parent_path());
  ASSERT_TRUE(platform::writeFile(lock, "x"));
  // An empty path selects the application folder. The same folder was used above to place the
  // lock, so its disappearance shows that the default was resolved alike.
  cleanStaleWebViewLocks({});
  EXPECT_FALSE(fs::exists(lock));
  cleanStaleWebViewLocks(host.root() / "no-such-folder");  // nothing there: no failure
}

// --- the shortcut guard in a real browser ---

// A page that loads the guard and reports, as JSON in #result, what it did to synthetic events
// and to input fields present at load and added later.
std::string guardTestPage(std::string_view guard) {
  // The guard stands in the head, so it runs before the body exists and before the page's own
  // listeners. It must not contain a closing script tag, which would cut it short. The send
  // function dispatches a cancelable event and gives blocked if the default was prevented, plus
  // stopped if the event did not bubble up to a probe on the document. The added fields are read
  // in a zero timeout, after the load handler has finished, so work the guard does for new nodes
  // once that script ends is included.
  return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><script>)") + std::string(guard) +
         R"(</script></head><body>
<input id="early"><textarea id="earlyArea"></textarea><div id="editor" contenteditable="true"></div>
<pre id="result"></pre>
<script>
function send(target, type, init) {
  const Make = type === 'keydown' ? KeyboardEvent : type === 'wheel' ? WheelEvent : MouseEvent;
  const event = new Make(type, Object.assign({bubbles: true, cancelable: true}, init));
  let reached = false;
  const probe = () => { reached = true; };
  document.addEventListener(type, probe);
  target.dispatchEvent(event);
  document.removeEventListener(type, probe);
  return (event.defaultPrevented ? 'blocked' : 'allowed') + (reached ? '' : ',stopped');
}
function attrs(el) {
  return ['spellcheck', 'autocomplete', 'autocorrect', 'autocapitalize', 'inputmode']
      .map(a => a + '=' + el.getAttribute(a)).join(' ');
}
const body = document.body;
const keys = {
  'F1': [body, {key: 'F1'}], 'F5': [body, {key: 'F5'}], 'F12': [body, {key: 'F12'}], 'F24': [body, {key: 'F24'}],
  'Alt+F4': [body, {key: 'F4', altKey: true}], 'Alt+Left': [body, {key: 'ArrowLeft', altKey: true}],
  'Ctrl+R': [body, {key: 'r', ctrlKey: true}], 'Ctrl+P': [body, {key: 'p', ctrlKey: true}],
  'Ctrl+Plus': [body, {key: '+', ctrlKey: true}], 'Meta+F': [body, {key: 'f', metaKey: true}],
  'Ctrl+C': [body, {key: 'c', ctrlKey: true}], 'Ctrl+V': [body, {key: 'v', ctrlKey: true}],
  'Ctrl+X': [body, {key: 'x', ctrlKey: true}], 'Ctrl+A': [body, {key: 'a', ctrlKey: true}],
  'Ctrl+Z': [body, {key: 'z', ctrlKey: true}], 'Ctrl+Shift+Z': [body, {key: 'Z', ctrlKey: true, shiftKey: true}],
  'Ctrl+Y': [body, {key: 'y', ctrlKey: true}], 'Ctrl+Insert': [body, {key: 'Insert', ctrlKey: true}],
  'Meta+C': [body, {key: 'c', metaKey: true}],
  'Ctrl+С ru': [body, {key: 'с', code: 'KeyC', ctrlKey: true}], 'Ctrl+М ru': [body, {key: 'м', code: 'KeyV', ctrlKey: true}],
  'Ctrl+Ч ru': [body, {key: 'ч', code: 'KeyX', ctrlKey: true}], 'Ctrl+Ф ru': [body, {key: 'ф', code: 'KeyA', ctrlKey: true}],
  'Ctrl+Я ru': [body, {key: 'я', code: 'KeyZ', ctrlKey: true}],
  'Ctrl+Shift+Я ru': [body, {key: 'Я', code: 'KeyZ', ctrlKey: true, shiftKey: true}],
  'Ctrl+Н ru': [body, {key: 'н', code: 'KeyY', ctrlKey: true}], 'Meta+С ru': [body, {key: 'с', code: 'KeyC', metaKey: true}],
  'Ctrl+К ru': [body, {key: 'к', code: 'KeyR', ctrlKey: true}], 'Ctrl+З ru': [body, {key: 'з', code: 'KeyP', ctrlKey: true}],
  'Ctrl+J on the C key (Dvorak)': [body, {key: 'j', code: 'KeyC', ctrlKey: true}],
  'Shift+Escape': [body, {key: 'Escape', shiftKey: true}], 'Escape': [body, {key: 'Escape'}],
  'Backspace': [body, {key: 'Backspace'}], 'Backspace in input': [document.getElementById('early'), {key: 'Backspace'}],
  'Backspace in textarea': [document.getElementById('earlyArea'), {key: 'Backspace'}],
  'Backspace in editor': [document.getElementById('editor'), {key: 'Backspace'}],
  'Letter': [body, {key: 'a'}], 'Enter': [body, {key: 'Enter'}],
};
const result = {};
for (const [name, [target, init]] of Object.entries(keys)) result[name] = send(target, 'keydown', init);
result['contextmenu'] = send(body, 'contextmenu', {});
result['Ctrl+wheel'] = send(body, 'wheel', {deltaY: 100, ctrlKey: true});
result['wheel'] = send(body, 'wheel', {deltaY: 100});
window.addEventListener('load', () => {
  result['field at load'] = attrs(document.getElementById('early'));
  result['editor at load'] = attrs(document.getElementById('editor'));
  const added = document.createElement('input');
  body.appendChild(added);
  const wrapper = document.createElement('div');
  wrapper.innerHTML = '<textarea></textarea>';
  body.appendChild(wrapper);
  setTimeout(() => {
    result['field added'] = attrs(added);
    result['field inside added'] = attrs(wrapper.firstChild);
    document.getElementById('result').textContent = JSON.stringify(result);
  }, 0);
});
</script></body></html>)";
}

TEST(ShortcutGuardScript, IsTheEmbeddedFile) {
  const std::string_view script = shortcutGuardScript();
  ASSERT_FALSE(script.empty());
  // The first and last lines are compared, so a script cut off at either end while being embedded
  // would be noticed.
  EXPECT_TRUE(startsWith(script, "// Keeps the application window from behaving like a browser tab."));
  EXPECT_TRUE(endsWith(script, "})();\n"));
}

TEST(ShortcutGuardScript, SuppressesBrowserBehaviourInARealBrowser) {
  testing::TempDir dir;
  ASSERT_TRUE(platform::writeFile(dir.path() / "page.html", guardTestPage(shortcutGuardScript())));
  // The page finishes its work in load and timer callbacks, and the virtual time budget lets those
  // run before the document is printed. The profile lies in the temporary folder, so no running
  // browser or earlier state is involved, and the resolver rule makes host lookups fail, so the
  // test needs no network.
  const auto run = testing::runProcess(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
       "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + (dir.path() / "profile").string(),
       "--virtual-time-budget=5000", "--dump-dom", "file://" + (dir.path() / "page.html").string()},
      60s);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The match refers to positions inside run.out and does not copy the text, so it must be used
  // while run is alive. The pattern stops at a line break, which suits the single line that
  // JSON.stringify writes.
  const std::smatch match = [&] {
    std::smatch m;
    std::regex_search(run.out, m, std::regex(R"(<pre id="result">(.*)</pre>)"));
    return m;
  }();
  // The element starts out empty and is filled by the page's last step, so an empty match means
  // that a script failed or did not finish. The printed document then helps to find out where.
  ASSERT_TRUE(match.size() == 2 && match[1].length() > 0) << run.out;
  const Json result = Json::parse(std::string(match[1]));

  // The keys must equal the names used in the page, including the Cyrillic letters that look
  // Latin. A Cyrillic key is judged by its place, so с on KeyC passes, while a Latin j on KeyC is
  // judged by its letter and blocked. The context menu and Ctrl+wheel lose their default action
  // but still reach other listeners. A value of null means the attribute is absent: a field added
  // directly gets two attributes, one nested in an added element gets all five.
  const std::map<std::string, std::string> expected{
      {"F1", "blocked,stopped"},          {"F5", "blocked,stopped"},
      {"F12", "blocked,stopped"},         {"F24", "blocked,stopped"},
      {"Alt+F4", "allowed"},              {"Alt+Left", "blocked,stopped"},
      {"Ctrl+R", "blocked,stopped"},      {"Ctrl+P", "blocked,stopped"},
      {"Ctrl+Plus", "blocked,stopped"},   {"Meta+F", "blocked,stopped"},
      {"Ctrl+C", "allowed"},              {"Ctrl+V", "allowed"},
      {"Ctrl+X", "allowed"},              {"Ctrl+A", "allowed"},
      {"Ctrl+Z", "allowed"},              {"Ctrl+Shift+Z", "allowed"},
      {"Ctrl+Y", "allowed"},              {"Ctrl+Insert", "allowed"},
      {"Meta+C", "allowed"},              {"Shift+Escape", "blocked,stopped"},
      // The Russian layout: the editing shortcuts by the key's place, the others still blocked.
      {"Ctrl+С ru", "allowed"},           {"Ctrl+М ru", "allowed"},
      {"Ctrl+Ч ru", "allowed"},           {"Ctrl+Ф ru", "allowed"},
      {"Ctrl+Я ru", "allowed"},           {"Ctrl+Shift+Я ru", "allowed"},
      {"Ctrl+Н ru", "allowed"},           {"Meta+С ru", "allowed"},
      {"Ctrl+К ru", "blocked,stopped"},   {"Ctrl+З ru", "blocked,stopped"},
      {"Ctrl+J on the C key (Dvorak)", "blocked,stopped"},
      {"Escape", "allowed"},              {"Backspace", "blocked,stopped"},
      {"Backspace in input", "allowed"},  {"Backspace in textarea", "allowed"},
      {"Backspace in editor", "allowed"}, {"Letter", "allowed"},
      {"Enter", "allowed"},               {"contextmenu", "blocked"},
      {"Ctrl+wheel", "blocked"},          {"wheel", "allowed"},
      {"field at load", "spellcheck=false autocomplete=off autocorrect=off autocapitalize=off inputmode=none"},
      {"editor at load", "spellcheck=false autocomplete=off autocorrect=off autocapitalize=off inputmode=none"},
      {"field added", "spellcheck=false autocomplete=off autocorrect=null autocapitalize=null inputmode=null"},
      {"field inside added",
       "spellcheck=false autocomplete=off autocorrect=off autocapitalize=off inputmode=none"}};
  // Goes through the expected names, so an entry that exists in the page alone is not checked. A
  // new shortcut has to be added in both places.
  for (const auto& [name, want] : expected) {
    // Stops at a missing name before the lookup below, which needs the key to exist because result
    // is const.
    ASSERT_TRUE(result.contains(name)) << name;
    EXPECT_EQ(result[name].get<std::string>(), want) << name;
  }
}

}  // namespace
}  // namespace tavrix
