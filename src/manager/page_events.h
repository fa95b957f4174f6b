#pragma once
// The main page's callbacks that the native side calls, as one typed list. pageEventScript is the
// only writer of their "window.on..." texts: a callback the page lacks is skipped, never an error.
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrix {

enum class PageEvent {
  ConnectionStateChange,         // the connection's state ({"status", "success", "error", ...})
  ServerSwitched,                // the outcome of a server switch, the user's or the watchdog's
  SubscriptionUpdated,           // a new server list is held: the page asks for it
  ServersTelemetryUpdated,       // a probe round's list (or none: the page asks for it)
  LiveIPUpdated,                 // the live public address
  UpdateStaged,                  // an update waits (version, version code)
  DeepLinkReceived,              // a deep link's key was taken
  DeepLinkConfirmationRequired,  // a deep link would replace the stored key: the page asks
  SettingsChanged,               // the settings changed elsewhere (the routing window): the page reads them again
};

// "onConnectionStateChange" and so on.
std::string_view pageEventName(PageEvent event);

// "window.onX && window.onX(a, b)": the callback with `arguments`, each already a script value
// (page JSON, a number).
std::string pageEventScript(PageEvent event, std::initializer_list<std::string_view> arguments = {});

}  // namespace tavrix
