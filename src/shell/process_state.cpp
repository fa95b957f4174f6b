#include "shell/process_state.h"

#include <mutex>

namespace tavrix {

std::atomic<platform::Handle> singleInstanceMutex{0};
std::atomic<bool> launchedFromAutostart{false};
std::atomic<bool> launchedMinimized{false};
std::atomic<bool> mainWindowShownAtBoot{false};
std::atomic<bool> appExiting{false};

namespace {
std::mutex argumentsMu;
std::vector<std::string> arguments;
}  // namespace

void setProcessArguments(std::vector<std::string> argv) {
  std::lock_guard lock(argumentsMu);
  arguments = std::move(argv);
}

const std::vector<std::string>& processArguments() {
  std::lock_guard lock(argumentsMu);
  return arguments;
}

}  // namespace tavrix
