#pragma once
// One piece of background work's right to change shared state, decided once between the work and
// the caller waiting for it: the work claims the right just before its first change, the caller
// abandons it when it stops waiting (a time-out, or a newer request that replaces it). Whichever
// comes first holds: abandoned work changes nothing, and claimed work cannot be abandoned any more,
// so the caller waits for its end and reports what it did.
#include <mutex>

namespace tavrix {

class CommitGate {
 public:
  // The work: true when it may commit (also every later call once it has claimed).
  bool claim() {
    std::lock_guard lock(mu_);
    if (state_ == State::Open) state_ = State::Claimed;
    return state_ == State::Claimed;
  }
  // The caller: true when the work will not commit; false when it already has begun to.
  bool abandon() {
    std::lock_guard lock(mu_);
    if (state_ == State::Open) state_ = State::Abandoned;
    return state_ == State::Abandoned;
  }

 private:
  enum class State { Open, Claimed, Abandoned };
  std::mutex mu_;
  State state_ = State::Open;
};

}  // namespace tavrix
