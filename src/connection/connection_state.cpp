#include "connection/connection_state.h"

#include <atomic>
#include <mutex>

#include "manager/main_page.h"
#include "manager/xray_manager.h"

namespace tavrix {

Json connectedState() { return Json{{"status", "connected"}, {"success", true}}; }

Json connectingState() { return Json{{"status", "connecting"}, {"success", true}}; }

Json reconnectingState() { return Json{{"status", "reconnecting"}, {"success", true}}; }

Json errorState(std::string_view reason) {
  return Json{{"status", "error"}, {"success", false}, {"error", std::string(reason)}};
}

Json XrayManager::connectionStateLocked() const {
  if (isStarting) return connectingState();
  if (isRunning && tunnelLost) return reconnectingState();
  if (isRunning) return connectedState();
  return disconnectedState();
}

void XrayManager::publishConnectionState() {
  Json state;
  {
    std::lock_guard lock(mu);
    state = connectionStateLocked();
  }
  notifyConnectionStateChange(state);
}

Json disconnectedState(std::string_view error) {
  Json state{{"status", "disconnected"}, {"success", error.empty()}};
  if (!error.empty()) state["error"] = std::string(error);
  return state;
}

namespace {

std::atomic<ConnectionStamp> newestStamp{0};
thread_local ConnectionStamp runningStamp = 0;  // 0: this thread runs no transition

std::mutex pageWordMu;
ConnectionStamp lastSentStamp = 0;  // pageWordMu

}  // namespace

ConnectionStamp newConnectionStamp() { return ++newestStamp; }

ConnectionStamp currentConnectionStamp() { return runningStamp != 0 ? runningStamp : newestStamp.load(); }

ScopedConnectionStamp::ScopedConnectionStamp(ConnectionStamp stamp) : previous_(runningStamp) { runningStamp = stamp; }

ScopedConnectionStamp::~ScopedConnectionStamp() { runningStamp = previous_; }

void notifyConnectionStateChange(const Json& state) { notifyConnectionStateChange(state, currentConnectionStamp()); }

void notifyConnectionStateChange(const Json& state, ConnectionStamp asOf) {
  // Under the lock, so that two words leave in the order of their stamps.
  std::lock_guard lock(pageWordMu);
  if (asOf < lastSentStamp) return;
  lastSentStamp = asOf;
  runMainPageScript("window.onConnectionStateChange && window.onConnectionStateChange(" + toPageJson(state) + ")");
}

void notifyServerSwitched(const Json& outcome) {
  runMainPageScript("window.onServerSwitched && window.onServerSwitched(" + toPageJson(outcome) + ")");
}

}  // namespace tavrix
