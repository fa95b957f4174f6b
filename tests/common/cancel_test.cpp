#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cancel.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using Clock = CancelToken::Clock;
using Reason = CancelToken::Reason;

constexpr auto kLongWait = 10s;  // a wait that must be cut short; never meant to run out

// Runs `wait` on another thread, ends it with `end` after a short pause and returns what the
// wait returned, plus whether it returned before its full kLongWait could have passed.
struct InterruptedWait {
  bool result = false;
  bool returnedEarly = false;
};

template <class Wait, class End>
InterruptedWait interrupt(Wait wait, End end) {
  InterruptedWait out;
  const Clock::time_point start = Clock::now();
  std::thread waiter([&] {
    out.result = wait();
    out.returnedEarly = Clock::now() - start < kLongWait;
  });
  std::this_thread::sleep_for(20ms);
  end();
  waiter.join();
  return out;
}

TEST(CancelToken, BackgroundNeverEnds) {
  const CancelToken root = CancelToken::background();
  root.cancel();
  EXPECT_FALSE(root.cancelled());
  EXPECT_EQ(root.reason(), Reason::None);
  EXPECT_STREQ(root.reasonText(), "");
  EXPECT_FALSE(root.deadline().has_value());
  EXPECT_TRUE(root.sleepFor(5ms));
  EXPECT_FALSE(root.waitCancelled(5ms));
  EXPECT_TRUE(root == CancelToken::background());
}

TEST(CancelToken, CancelEndsTheTokenWithReasonText) {
  const CancelToken token = CancelToken::background().child();
  EXPECT_FALSE(token.cancelled());
  EXPECT_STREQ(token.reasonText(), "");
  token.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(token.reason(), Reason::Cancelled);
  EXPECT_STREQ(token.reasonText(), "context canceled");
  EXPECT_FALSE(token.sleepFor(1s));
  EXPECT_TRUE(token.waitCancelled(0s));
}

TEST(CancelToken, CancelWakesASleeper) {
  const CancelToken token = CancelToken::background().child();
  const InterruptedWait w = interrupt([&] { return token.sleepFor(kLongWait); }, [&] { token.cancel(); });
  EXPECT_FALSE(w.result) << "sleepFor reported a full sleep although the token was cancelled";
  EXPECT_TRUE(w.returnedEarly);
  EXPECT_EQ(token.reason(), Reason::Cancelled);
}

TEST(CancelToken, SleepRunsItsFullTimeWhenNothingEndsIt) {
  const CancelToken token = CancelToken::background().child();
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(token.sleepFor(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_FALSE(token.cancelled());
}

TEST(CancelToken, ParentCancelReachesEveryDescendantButNotSiblingsOrParents) {
  const CancelToken root = CancelToken::background().child();
  const CancelToken parent = root.child();
  const CancelToken child = parent.child();
  const CancelToken grandchild = child.withTimeout(1h);
  const CancelToken sibling = root.child();

  const InterruptedWait w = interrupt([&] { return grandchild.waitCancelled(kLongWait); }, [&] { parent.cancel(); });
  EXPECT_TRUE(w.result);
  EXPECT_TRUE(w.returnedEarly);
  EXPECT_EQ(child.reason(), Reason::Cancelled);
  EXPECT_EQ(grandchild.reason(), Reason::Cancelled);
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());
}

TEST(CancelToken, ChildCancelLeavesParentRunning) {
  const CancelToken parent = CancelToken::background().child();
  const CancelToken child = parent.child();
  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(parent.cancelled());
}

TEST(CancelToken, ChildOfAnEndedTokenStartsEnded) {
  const CancelToken parent = CancelToken::background().child();
  parent.cancel();
  const CancelToken child = parent.withTimeout(1h);
  EXPECT_EQ(child.reason(), Reason::Cancelled);
  EXPECT_FALSE(child.sleepFor(1s));
}

TEST(CancelToken, DeadlineEndsAWaitWithDeadlineExceeded) {
  const CancelToken token = CancelToken::background().withTimeout(30ms);
  EXPECT_FALSE(token.cancelled());
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(token.waitCancelled(kLongWait));
  EXPECT_LT(Clock::now() - start, kLongWait);
  EXPECT_EQ(token.reason(), Reason::DeadlineExceeded);
  EXPECT_STREQ(token.reasonText(), "context deadline exceeded");
  // A later cancel does not change how the token ended.
  token.cancel();
  EXPECT_EQ(token.reason(), Reason::DeadlineExceeded);
}

TEST(CancelToken, PassedDeadlineIsNoticedWithoutWaiting) {
  const CancelToken token = CancelToken::background().withDeadline(Clock::now() - 1ms);
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(token.reason(), Reason::DeadlineExceeded);
}

TEST(CancelToken, DeadlineCountsEvenWhenCancelComesFirstAfterIt) {
  // Nobody looks at the token until after its deadline; the deadline is still the cause.
  const CancelToken token = CancelToken::background().withTimeout(5ms);
  std::this_thread::sleep_for(20ms);
  token.cancel();
  EXPECT_EQ(token.reason(), Reason::DeadlineExceeded);
}

TEST(CancelToken, SleepEndsAtTheDeadline) {
  const CancelToken token = CancelToken::background().withTimeout(20ms);
  EXPECT_FALSE(token.sleepFor(kLongWait));
  EXPECT_EQ(token.reason(), Reason::DeadlineExceeded);
}

TEST(CancelToken, ChildDeadlineIsCappedByItsParent) {
  const Clock::time_point parentDeadline = Clock::now() + 30ms;
  const CancelToken parent = CancelToken::background().withDeadline(parentDeadline);
  const CancelToken later = parent.withTimeout(1h);
  const CancelToken plain = parent.child();
  ASSERT_TRUE(later.deadline().has_value());
  EXPECT_EQ(*later.deadline(), parentDeadline);
  ASSERT_TRUE(plain.deadline().has_value());
  EXPECT_EQ(*plain.deadline(), parentDeadline);

  EXPECT_TRUE(later.waitCancelled(kLongWait));
  EXPECT_EQ(later.reason(), Reason::DeadlineExceeded);
  EXPECT_EQ(plain.reason(), Reason::DeadlineExceeded);
}

TEST(CancelToken, EarlierChildDeadlineIsKept) {
  const CancelToken parent = CancelToken::background().withTimeout(1h);
  const Clock::time_point childDeadline = Clock::now() + 20ms;
  const CancelToken child = parent.withDeadline(childDeadline);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), childDeadline);
  EXPECT_TRUE(child.waitCancelled(kLongWait));
  EXPECT_EQ(child.reason(), Reason::DeadlineExceeded);
  EXPECT_FALSE(parent.cancelled());
}

TEST(CancelToken, WaitCancelledTimesOutOnALiveToken) {
  const CancelToken token = CancelToken::background().child();
  EXPECT_FALSE(token.waitCancelled(20ms));
  EXPECT_FALSE(token.cancelled());
}

TEST(CancelToken, WaitUntilSeesThePredicateBecomeTrue) {
  const CancelToken token = CancelToken::background().child();
  std::atomic<bool> ready{false};
  const InterruptedWait w =
      interrupt([&] { return token.waitUntil([&] { return ready.load(); }, kLongWait, 1ms); }, [&] { ready = true; });
  EXPECT_TRUE(w.result);
  EXPECT_TRUE(w.returnedEarly);
}

TEST(CancelToken, WaitUntilGivesUpWhenTheTokenEnds) {
  const CancelToken token = CancelToken::background().child();
  // A long poll interval: the cancel itself must wake the wait, not the next poll.
  const InterruptedWait w =
      interrupt([&] { return token.waitUntil([] { return false; }, kLongWait, kLongWait); }, [&] { token.cancel(); });
  EXPECT_FALSE(w.result);
  EXPECT_TRUE(w.returnedEarly);
}

TEST(CancelToken, WaitUntilGivesUpAtItsTimeout) {
  const CancelToken token = CancelToken::background().child();
  int calls = 0;
  EXPECT_FALSE(token.waitUntil([&] { return ++calls < 0; }, 30ms, 5ms));
  EXPECT_GE(calls, 2);
  EXPECT_FALSE(token.cancelled());
}

TEST(CancelToken, ChildrenCreatedWhileCancellingAllEnd) {
  const CancelToken parent = CancelToken::background().child();
  constexpr int kThreads = 4;
  std::vector<std::vector<CancelToken>> made(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) made[t].push_back(parent.child());
    });
  }
  go = true;
  std::this_thread::sleep_for(1ms);
  parent.cancel();
  for (auto& th : threads) th.join();
  for (const auto& list : made) {
    for (const CancelToken& c : list) ASSERT_EQ(c.reason(), Reason::Cancelled);
  }
}

TEST(CancelToken, ChildrenKeptAmongManyForgottenOnesAreStillCancelled) {
  // Forgotten children are dropped from the parent's list as it grows; the live ones must stay.
  const CancelToken parent = CancelToken::background().child();
  std::vector<CancelToken> kept;
  for (int i = 0; i < 1000; ++i) {
    CancelToken c = parent.child();
    if (i % 10 == 0) kept.push_back(c);
  }
  parent.cancel();
  for (const CancelToken& c : kept) ASSERT_EQ(c.reason(), Reason::Cancelled);
}

}  // namespace
}  // namespace tavrix
