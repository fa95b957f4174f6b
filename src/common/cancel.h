#pragma once
// Cancellation with deadlines, in the manner of a context: a token is cancelled explicitly, by
// its deadline, or when its parent is cancelled. Waits wake as soon as the token is cancelled.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavrix {

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Reason { None, Cancelled, DeadlineExceeded };

  // A token nobody cancels (the root of every tree).
  static CancelToken background();
  // A new cancellable token under this one. A child also ends with its parent.
  CancelToken child() const;
  CancelToken withDeadline(Clock::time_point deadline) const;
  CancelToken withTimeout(Clock::duration timeout) const;

  void cancel() const;
  bool cancelled() const;
  Reason reason() const;
  // "context canceled" / "context deadline exceeded" / "".
  const char* reasonText() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for d; returns true when the whole time passed, false when the token ended first.
  bool sleepFor(Clock::duration d) const;
  // Blocks until the token ends or `timeout` passes; returns true when the token ended.
  bool waitCancelled(Clock::duration timeout) const;
  // Waits until pred() holds (checked at least every `poll`), the token ends, or timeout passes.
  // Returns whether pred() held.
  bool waitUntil(const std::function<bool()>& pred, Clock::duration timeout,
                 Clock::duration poll = std::chrono::milliseconds(10)) const;

  bool operator==(const CancelToken& other) const { return state_ == other.state_; }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavrix
