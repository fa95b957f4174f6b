#include "shell/connect_attempts.h"

#include "connection/connection_state.h"

namespace tavrix {

std::mutex autoConnectMu;
std::atomic<std::uint64_t> autoConnectGen{0};
std::optional<CancelToken> autoConnectCancel;
std::atomic<bool> isAutoConnecting{false};

namespace {

// The caller holds autoConnectMu.
bool cancelConnectAttemptLocked() {
  if (!autoConnectCancel) return false;
  autoConnectCancel->cancel();
  autoConnectCancel.reset();
  return true;
}

}  // namespace

ConnectAttempt beginConnectAttempt(std::chrono::milliseconds deadline) {
  std::lock_guard lock(autoConnectMu);
  ConnectAttempt attempt;
  attempt.supersededEarlier = cancelConnectAttemptLocked();
  attempt.generation = ++autoConnectGen;
  attempt.stamp = newConnectionStamp();
  attempt.token = CancelToken::background().withTimeout(deadline);
  autoConnectCancel = attempt.token;
  return attempt;
}

void endConnectAttempt(std::uint64_t generation) {
  std::lock_guard lock(autoConnectMu);
  if (autoConnectGen.load() == generation) autoConnectCancel.reset();
}

bool isCurrentConnectAttempt(std::uint64_t generation) {
  std::lock_guard lock(autoConnectMu);
  return autoConnectGen.load() == generation;
}

bool cancelConnectAttempt() {
  std::lock_guard lock(autoConnectMu);
  return cancelConnectAttemptLocked();
}

bool connectAttemptUnderWay() {
  std::lock_guard lock(autoConnectMu);
  return autoConnectCancel.has_value();
}

}  // namespace tavrix
