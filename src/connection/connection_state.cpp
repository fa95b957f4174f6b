#include "connection/connection_state.h"

#include "manager/main_page.h"

namespace tavrix {

Json connectedState() { return Json{{"status", "connected"}, {"success", true}}; }

Json disconnectedState(std::string_view error) {
  Json state{{"status", "disconnected"}, {"success", error.empty()}};
  if (!error.empty()) state["error"] = std::string(error);
  return state;
}

void notifyConnectionStateChange(const Json& state) {
  runMainPageScript("window.onConnectionStateChange && window.onConnectionStateChange(" + toPageJson(state) + ")");
}

void notifyServerSwitched(const Json& outcome) {
  runMainPageScript("window.onServerSwitched && window.onServerSwitched(" + toPageJson(outcome) + ")");
}

}  // namespace tavrix
