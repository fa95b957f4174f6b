// Windows and messages through user32: creation, posted and sent messages, timers, failures of a
// window procedure, and WM_COPYDATA from another process.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

using win32test::HelperOutput;
using win32test::kHelperLimit;
using win32test::startHelper;
using win32test::uniqueTestName;

constexpr std::uint32_t kWmTestPost = kWmApp + 1;
constexpr std::uint32_t kWmTestSend = kWmApp + 2;
constexpr std::uint32_t kWmTestThrow = kWmApp + 3;

// While a WatchedFrees exists, this program's operator delete keeps the memory it is given instead
// of freeing it, so that no later allocation can reuse it, and counts a second delete of the same
// memory. The kept memory is freed when the watch ends.
class WatchedFrees {
 public:
  WatchedFrees() {
    std::lock_guard lock(mu());
    state() = State{};
    state().watching = true;
  }
  ~WatchedFrees() {
    std::lock_guard lock(mu());
    State& s = state();
    s.watching = false;
    for (int i = 0; i < s.count; ++i) std::free(s.kept[i]);
    s.count = 0;
  }
  WatchedFrees(const WatchedFrees&) = delete;
  WatchedFrees& operator=(const WatchedFrees&) = delete;
  int doubleFrees() const {
    std::lock_guard lock(mu());
    return state().doubleFrees;
  }

  // Called by operator delete: whether the memory goes back to the heap now.
  static bool releaseNow(void* p) {
    std::lock_guard lock(mu());
    State& s = state();
    if (!s.watching || p == nullptr) return true;
    for (int i = 0; i < s.count; ++i) {
      if (s.kept[i] == p) {
        ++s.doubleFrees;
        return false;
      }
    }
    if (s.count == kKept) return true;  // too many to keep: freed as usual
    s.kept[s.count++] = p;
    return false;
  }

 private:
  static constexpr int kKept = 4096;
  struct State {
    bool watching = false;
    int count = 0;
    int doubleFrees = 0;
    void* kept[kKept] = {};
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
};

// A window of the test thread that records the messages its procedure got.
class Win32WindowTest : public ::testing::Test {
 protected:
  struct Seen {
    std::uint32_t message;
    WParam wParam;
    LParam lParam;
    ThreadId thread;
  };

  void SetUp() override {
    className_ = uniqueTestName("Class");
    title_ = "Окно " + uniqueTestName("Window");
    hwnd_ = createWindow(className_, title_, [this](Hwnd h, std::uint32_t m, WParam w, LParam l) {
      return procedure(h, m, w, l);
    }, 0, 0, 300, 200);
    ASSERT_NE(hwnd_, 0u);
  }
  void TearDown() override {
    if (isWindow(hwnd_)) destroyWindow(hwnd_);
  }

  LResult procedure(Hwnd h, std::uint32_t message, WParam w, LParam l) {
    if (message == kWmTestThrow) throw std::runtime_error("procedure failed on purpose");
    if (message >= kWmApp || message == kWmTimer || message == kWmCopydata) {
      seen_.push_back({message, w, l, currentThreadId()});
      if (message == kWmCopydata) copyData_ = copyDataText(l);
      return message == kWmTestSend ? static_cast<LResult>(w * 2) : 1;
    }
    return defWindowProc(h, message, w, l);
  }

  // The tag and text of a WM_COPYDATA, as "tag:text".
  static std::string copyDataText(LParam l) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
    return std::to_string(data->dwData) + ":" + std::string(static_cast<const char*>(data->lpData), data->cbData);
  }

  // Runs this thread's messages until `done` holds or the bound passes.
  template <class Done>
  bool pumpUntil(Done done, std::chrono::milliseconds limit = kHelperLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      Msg msg;
      if (getMessageTimeout(msg, 20).value_or(0) > 0) dispatchMessage(msg);
    }
    return done();
  }

  std::string className_;
  std::string title_;
  Hwnd hwnd_ = 0;
  std::vector<Seen> seen_;
  std::string copyData_;
};

TEST_F(Win32WindowTest, ANewWindowIsHiddenFindableAndOwnedByItsThread) {
  EXPECT_TRUE(isWindow(hwnd_));
  EXPECT_FALSE(isWindowVisible(hwnd_));
  EXPECT_EQ(findWindow(className_, title_), hwnd_);
  EXPECT_EQ(findWindow(className_, ""), hwnd_);
  EXPECT_EQ(findWindow("", title_), hwnd_);
  EXPECT_EQ(findWindow(className_, "another title"), 0u);
  EXPECT_EQ(windowThreadId(hwnd_), currentThreadId());
  Rect client;
  ASSERT_TRUE(getClientRect(hwnd_, client));
  EXPECT_GT(client.width(), 0);
  EXPECT_TRUE(destroyWindow(hwnd_));
  EXPECT_FALSE(isWindow(hwnd_));
  EXPECT_EQ(findWindow(className_, title_), 0u);
}

// A procedure that refuses WM_CREATE makes the creation fail after the window took the procedure
// over: the procedure (and what it holds) is freed exactly once. A second delete of the same memory
// shows in no other reliable way, so the test watches this program's deletes while it runs.
TEST(Win32WindowCreationTest, ARefusedCreationFreesTheProcedureOnce) {
  constexpr std::uint32_t kWmCreate = 0x0001;
  auto held = std::make_shared<int>(0);
  Hwnd refused = 1;
  {
    WatchedFrees watch;
    refused = createWindow(uniqueTestName("Refused"), "refused", [held](Hwnd h, std::uint32_t m, WParam w,
                                                                         LParam l) -> LResult {
      if (m == kWmCreate) return -1;
      return defWindowProc(h, m, w, l);
    }, 0, 0, 100, 100);
    EXPECT_EQ(watch.doubleFrees(), 0);
  }
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(held.use_count(), 1) << "the procedure was not freed";
}

TEST_F(Win32WindowTest, PostedMessagesArriveInOrderThroughDispatch) {
  ASSERT_TRUE(postMessage(hwnd_, kWmTestPost, 1, 10));
  ASSERT_TRUE(postMessage(hwnd_, kWmTestPost, 2, -20));
  ASSERT_TRUE(pumpUntil([&] { return seen_.size() == 2; }));
  EXPECT_EQ(seen_[0].wParam, 1u);
  EXPECT_EQ(seen_[1].wParam, 2u);
  EXPECT_EQ(seen_[1].lParam, -20);
  // A thread message has no window: getMessage hands it out without a procedure.
  ASSERT_TRUE(postThreadMessage(currentThreadId(), kWmTestPost, 3, 0));
  Msg msg;
  ASSERT_EQ(getMessageTimeout(msg, 10000).value_or(-1), 1);
  EXPECT_EQ(msg.hwnd, 0u);
  EXPECT_EQ(msg.message, kWmTestPost);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(Win32WindowTest, SentMessagesRunOnTheWindowsThreadAndReturnItsAnswer) {
  EXPECT_EQ(sendMessage(hwnd_, kWmTestSend, 21, 0), 42);
  LResult fromOtherThread = 0;
  std::thread sender([&] { fromOtherThread = sendMessageTimeout(hwnd_, kWmTestSend, 50, 0, 20000).value_or(-1); });
  ASSERT_TRUE(pumpUntil([&] { return seen_.size() == 2; }));
  sender.join();
  EXPECT_EQ(fromOtherThread, 100);
  EXPECT_EQ(seen_[1].thread, currentThreadId()) << "the procedure ran on the sender's thread";
  // A window nobody serves times out.
  std::thread late([&] { fromOtherThread = sendMessageTimeout(hwnd_, kWmTestSend, 1, 0, 100).value_or(-1); });
  late.join();
  EXPECT_EQ(fromOtherThread, -1);
}

TEST_F(Win32WindowTest, TimersPostTimerMessagesOrCallTheirCallback) {
  ASSERT_NE(setTimer(hwnd_, 7, 10), 0u);
  ASSERT_TRUE(pumpUntil([&] { return !seen_.empty(); }));
  EXPECT_EQ(seen_[0].message, kWmTimer);
  EXPECT_EQ(seen_[0].wParam, 7u);
  EXPECT_TRUE(killTimer(hwnd_, 7));

  std::vector<std::uintptr_t> fired;
  ASSERT_NE(setTimer(hwnd_, 8, 10, [&](Hwnd, std::uintptr_t id) { fired.push_back(id); }), 0u);
  ASSERT_TRUE(pumpUntil([&] { return !fired.empty(); }));
  EXPECT_EQ(fired[0], 8u);
  EXPECT_TRUE(killTimer(hwnd_, 8));
}

TEST_F(Win32WindowTest, AFailingProcedureFailsTheCallThatLedToIt) {
  EXPECT_THROW(sendMessage(hwnd_, kWmTestThrow, 0, 0), std::runtime_error);
  ASSERT_TRUE(postMessage(hwnd_, kWmTestThrow, 0, 0));
  Msg msg;
  ASSERT_EQ(getMessageTimeout(msg, 10000).value_or(-1), 1);
  EXPECT_THROW(dispatchMessage(msg), std::runtime_error);
  // The window still works afterwards.
  EXPECT_EQ(sendMessage(hwnd_, kWmTestSend, 1, 0), 2);
}

TEST_F(Win32WindowTest, ReceivesCopyDataThatAnotherProcessSends) {
  const std::string text = "tavrix://import?key=ключ&x=\"1\"";
  HelperOutput output;
  auto helper = startHelper({"copydata", className_, title_, "1413567044", text}, output);
  ASSERT_TRUE(helper) << helper.error().message;
  ASSERT_TRUE(pumpUntil([&] { return (*helper)->waitForExit(std::chrono::milliseconds(0)); }));
  EXPECT_EQ((*helper)->exitCode(), 0);
  EXPECT_EQ(output.lines(), std::vector<std::string>{"1"});  // the procedure's answer reached the sender
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].message, kWmCopydata);
  EXPECT_EQ(copyData_, "1413567044:" + text);
}

}  // namespace
}  // namespace tavrix::platform

// This program's allocation operators, so that WatchedFrees sees every free. GCC takes the sized
// delete forwarding to the plain one for a mismatched pair; both are this program's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  if (tavrix::platform::WatchedFrees::releaseNow(p)) std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
