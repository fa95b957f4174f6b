#include "connection/connection_state.h"

#include <atomic>
#include <mutex>

#include "manager/main_page.h"
#include "manager/page_events.h"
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

namespace {

// A word about the connection to the page, unless the page has heard of a newer command. Under
// the lock, so that two words leave in the order of their stamps.
void sendInOrder(PageEvent event, const Json& message, ConnectionStamp asOf) {
  std::lock_guard lock(pageWordMu);
  if (asOf < lastSentStamp) return;
  lastSentStamp = asOf;
  runMainPageScript(pageEventScript(event, {toPageJson(message)}));
}

}  // namespace

void notifyConnectionStateChange(const Json& state, ConnectionStamp asOf) {
  sendInOrder(PageEvent::ConnectionStateChange, state, asOf);
}

void notifyServerSwitched(const Json& outcome) {
  sendInOrder(PageEvent::ServerSwitched, outcome, currentConnectionStamp());
}

}  // namespace tavrix
