#pragma once
// Connection attempts of the process: the user's connect requests and the automatic connection at
// start share one slot. A newer attempt cancels the older one; each attempt clears the slot at its
// end only while it is still the newest (its generation), so an old attempt never erases a newer
// attempt's handle. autoConnectMu is never held while taking the manager's lock or calling into
// the manager.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/cancel.h"

namespace tavrix {

extern std::mutex autoConnectMu;
extern std::atomic<std::uint64_t> autoConnectGen;
extern std::optional<CancelToken> autoConnectCancel;  // autoConnectMu
// Set while the automatic connection at start is under way.
extern std::atomic<bool> isAutoConnecting;

struct ConnectAttempt {
  std::uint64_t generation = 0;
  CancelToken token = CancelToken::background();
  // An earlier attempt was still running and has been cancelled by this one.
  bool supersededEarlier = false;
  // Where the attempt stands among the connection's commands (the moment it was given).
  std::uint64_t stamp = 0;
};

// Cancels a running attempt and registers a new one whose token ends after `deadline`.
ConnectAttempt beginConnectAttempt(std::chrono::milliseconds deadline);
// Clears the slot when `generation` is still the newest attempt.
void endConnectAttempt(std::uint64_t generation);
// Whether `generation` is the newest attempt.
bool isCurrentConnectAttempt(std::uint64_t generation);
// Cancels and clears a running attempt; returns whether there was one.
bool cancelConnectAttempt();
// Whether an attempt is running (its handle is set).
bool connectAttemptUnderWay();

}  // namespace tavrix
