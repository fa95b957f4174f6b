#include "common/cancel.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tavrix {

using Clock = CancelToken::Clock;
using Reason = CancelToken::Reason;

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  Reason reason = Reason::None;
  // The effective deadline: already the earlier of this token's own and its parent's.
  std::optional<Clock::time_point> deadline;
  // Tokens to end together with this one. Weak, so a forgotten child does not live on here;
  // expired entries are pruned whenever the list has doubled since the last pruning.
  std::vector<std::weak_ptr<State>> children;
  std::size_t pruneAt = 16;
  bool canEnd = true;  // false only for the background token
};

namespace {

using StatePtr = std::shared_ptr<CancelToken::State>;

// The longest single condition-variable wait; longer waits loop. Keeps every time point far
// away from the clock's limits.
constexpr Clock::duration kMaxWaitSlice = std::chrono::hours(1);

Clock::time_point timePointAfter(Clock::time_point from, Clock::duration d) {
  if (d <= Clock::duration::zero()) return from;
  if (d >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + d;
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool deadlinePassedLocked(const CancelToken::State& s, Clock::time_point now) {
  return s.deadline && now >= *s.deadline;
}

// Ends s and, after it, every child still alive. The first reason wins.
void endState(const StatePtr& s, Reason why) {
  std::vector<std::weak_ptr<CancelToken::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (!s->canEnd || s->reason != Reason::None) return;
    // A deadline that passed before anyone looked still counts as the cause.
    s->reason = deadlinePassedLocked(*s, Clock::now()) ? Reason::DeadlineExceeded : why;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (const auto& weak : children) {
    if (StatePtr child = weak.lock()) endState(child, why);
  }
}

// The reason the token has ended, applying a passed deadline on the way.
Reason currentReason(const StatePtr& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->reason != Reason::None || !deadlinePassedLocked(*s, Clock::now())) return s->reason;
  }
  endState(s, Reason::DeadlineExceeded);
  std::lock_guard lock(s->mu);
  return s->reason;
}

// Blocks until the token ends (true) or `timeout` passes (false).
bool waitForEnd(const StatePtr& s, Clock::duration timeout) {
  const Clock::time_point until = timePointAfter(Clock::now(), timeout);
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->reason != Reason::None) return true;
    const Clock::time_point now = Clock::now();
    if (deadlinePassedLocked(*s, now)) {
      lock.unlock();
      endState(s, Reason::DeadlineExceeded);
      return true;
    }
    if (now >= until) return false;
    Clock::time_point wake = std::min(until, now + kMaxWaitSlice);
    if (s->deadline) wake = std::min(wake, *s->deadline);
    s->cv.wait_until(lock, wake);
  }
}

void pruneChildrenLocked(CancelToken::State& s) {
  std::erase_if(s.children, [](const std::weak_ptr<CancelToken::State>& w) { return w.expired(); });
  s.pruneAt = std::max<std::size_t>(16, s.children.size() * 2);
}

StatePtr makeChildState(const StatePtr& parent, std::optional<Clock::time_point> ownDeadline) {
  auto child = std::make_shared<CancelToken::State>();
  std::lock_guard lock(parent->mu);
  child->deadline = earlier(parent->deadline, ownDeadline);
  if (parent->reason != Reason::None) {
    child->reason = parent->reason;
  } else if (parent->canEnd) {
    if (parent->children.size() >= parent->pruneAt) pruneChildrenLocked(*parent);
    parent->children.push_back(child);
  }
  return child;
}

}  // namespace

CancelToken CancelToken::background() {
  static const StatePtr root = [] {
    auto s = std::make_shared<State>();
    s->canEnd = false;
    return s;
  }();
  return CancelToken(root);
}

CancelToken CancelToken::child() const { return CancelToken(makeChildState(state_, std::nullopt)); }

CancelToken CancelToken::withDeadline(Clock::time_point deadline) const {
  return CancelToken(makeChildState(state_, deadline));
}

CancelToken CancelToken::withTimeout(Clock::duration timeout) const {
  return withDeadline(timePointAfter(Clock::now(), timeout));
}

void CancelToken::cancel() const { endState(state_, Reason::Cancelled); }

bool CancelToken::cancelled() const { return reason() != Reason::None; }

CancelToken::Reason CancelToken::reason() const { return currentReason(state_); }

const char* CancelToken::reasonText() const {
  switch (reason()) {
    case Reason::Cancelled:
      return "context canceled";
    case Reason::DeadlineExceeded:
      return "context deadline exceeded";
    case Reason::None:
      break;
  }
  return "";
}

std::optional<Clock::time_point> CancelToken::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool CancelToken::sleepFor(Clock::duration d) const { return !waitForEnd(state_, d); }

bool CancelToken::waitCancelled(Clock::duration timeout) const { return waitForEnd(state_, timeout); }

bool CancelToken::waitUntil(const std::function<bool()>& pred, Clock::duration timeout, Clock::duration poll) const {
  const Clock::time_point until = timePointAfter(Clock::now(), timeout);
  if (poll <= Clock::duration::zero()) poll = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= until || cancelled()) return false;
    waitForEnd(state_, std::min<Clock::duration>(poll, until - now));
  }
}

}  // namespace tavrix
