#include "manager/page_events.h"

namespace tavrix {

std::string_view pageEventName(PageEvent event) {
  switch (event) {
    case PageEvent::ConnectionStateChange: return "onConnectionStateChange";
    case PageEvent::ServerSwitched: return "onServerSwitched";
    case PageEvent::SubscriptionUpdated: return "onSubscriptionUpdated";
    case PageEvent::ServersTelemetryUpdated: return "onServersTelemetryUpdated";
    case PageEvent::LiveIPUpdated: return "onLiveIPUpdated";
    case PageEvent::UpdateStaged: return "onUpdateStaged";
    case PageEvent::DeepLinkReceived: return "onDeepLinkReceived";
    case PageEvent::DeepLinkConfirmationRequired: return "onDeepLinkConfirmationRequired";
    case PageEvent::SettingsChanged: return "onSettingsChanged";
  }
  return "onUnknownEvent";
}

std::string pageEventScript(PageEvent event, std::initializer_list<std::string_view> arguments) {
  const std::string callback = "window." + std::string(pageEventName(event));
  std::string script = callback + " && " + callback + "(";
  bool first = true;
  for (std::string_view argument : arguments) {
    if (!first) script += ", ";
    script += argument;
    first = false;
  }
  return script + ")";
}

}  // namespace tavrix
