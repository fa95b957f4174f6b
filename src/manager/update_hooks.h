#pragma once
// What applying an update needs from the folders above the updater (the connection, the shell),
// as hooks the assembled program installs, and the update's waits, which tests shorten.
#include <chrono>
#include <functional>

namespace tavrix {

struct UpdateHooks {
  // Stops the connection while the kill switch keeps blocking (the client restarts into the new
  // build). Empty: nothing to stop.
  std::function<void()> stopConnectionKeepingKillSwitch;
  // Begins the application's orderly exit once the supervisor runs. Empty: the process stays.
  std::function<void()> beginGracefulAppExit;
};

struct UpdateTimings {
  std::chrono::milliseconds afterConnectionStop{150};  // after the connection stopped, before files change
  std::chrono::milliseconds beforeExit{200};           // after the supervisor started, before the exit begins
};

}  // namespace tavrix
