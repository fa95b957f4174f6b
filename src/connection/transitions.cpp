// The one owner of a connection's changes. Every command that changes the connection (connect,
// disconnect, server switch, hot reload, failover, failback, resume recovery, mode switch, the
// handling of a core that ended, exit) runs as a transition: a ticket taken when the command is
// given, served in ticket order, one transition at a time. A disconnect or an exit supersedes what
// was given before it, at the moment it is given: the connection generation moves on, so a running
// start rolls back at its next look and every task of the old connection goes quiet, and waiting
// transitions other than stops are skipped when their turn comes.
//
// Locking: the queue's own mutex only to take a ticket and to wait for the turn; the manager's mu
// inside it only to mark the older transitions superseded (never the other way round). Neither is
// held while a transition runs.
#include <mutex>

#include "connection/connection_state.h"
#include "manager/xray_manager.h"

namespace tavrix {

namespace {

// The transition this thread runs, for the manager it belongs to.
struct RunningTransition {
  const XrayManager* manager = nullptr;
  std::uint64_t ticket = 0;
};
thread_local RunningTransition runningTransition;

bool supersedesEarlier(Transition kind) {
  return kind == Transition::Disconnect || kind == Transition::Suspend || kind == Transition::Exit;
}

// Marks the turn of `ticket` taken while it lives, and hands the turn on at its end.
class TransitionTurn {
 public:
  TransitionTurn(XrayManager& m, std::uint64_t ticket) : m_(m), previous_(runningTransition) {
    std::unique_lock lock(m_.transitions.mu);
    m_.transitions.turn.wait(lock, [&] { return m_.transitions.serving == ticket; });
    runningTransition = {&m_, ticket};
  }
  ~TransitionTurn() {
    runningTransition = previous_;
    std::lock_guard lock(m_.transitions.mu);
    ++m_.transitions.serving;
    m_.transitions.turn.notify_all();
  }
  TransitionTurn(const TransitionTurn&) = delete;
  TransitionTurn& operator=(const TransitionTurn&) = delete;

 private:
  XrayManager& m_;
  RunningTransition previous_;
};

}  // namespace

Result<void> XrayManager::runTransition(Transition kind, const std::function<Result<void>()>& work) {
  if (runningTransition.manager == this) return work();  // part of the transition this thread runs
  std::uint64_t ticket = 0;
  ConnectionStamp stamp = 0;
  {
    std::lock_guard queue(transitions.mu);
    ticket = transitions.nextTicket++;
    stamp = newConnectionStamp();
    if (supersedesEarlier(kind)) {
      std::lock_guard lock(mu);
      transitions.supersededBelow.store(ticket);
      // What runs now belongs to an older command: its generation ends here, not when the stop's
      // turn comes, and the exit watcher and failover leave the coming stop alone.
      advanceConnectGenLocked();
      intentionalStop = true;
    }
  }
  TransitionTurn turn(*this, ticket);
  ScopedConnectionStamp stamped(stamp);
  // A superseded stop still runs: it is what the newer one would do, and it may have more to say.
  if (!supersedesEarlier(kind) && ticket < transitions.supersededBelow.load()) return fail(kStartCancelledText);
  return work();
}

bool XrayManager::transitionSupersededLocked() const {
  return runningTransition.manager == this && runningTransition.ticket < transitions.supersededBelow.load();
}

std::uint64_t XrayManager::advanceConnectGenLocked() {
  generationCancel_.cancel();
  generationCancel_ = lifetime_.child();
  return ++connectGen;
}

CancelToken XrayManager::generationToken(std::uint64_t generation) {
  std::lock_guard lock(mu);
  if (generation == connectGen) return generationCancel_;
  CancelToken ended = lifetime_.child();
  ended.cancel();
  return ended;
}

}  // namespace tavrix
