/*
 * Keeps one process-wide script runner behind a mutex and calls a copy of it.
 */
#include "manager/main_page.h"

#include <mutex>
#include <utility>

namespace tavrix {

namespace {

std::mutex runnerMu;
MainPageScriptRunner& runnerLocked() {
  static MainPageScriptRunner runner;
  return runner;
}

}  // namespace

void setMainPageScriptRunner(MainPageScriptRunner runner) {
  std::lock_guard lock(runnerMu);
  runnerLocked() = std::move(runner);
}

void runMainPageScript(std::string_view script) {
  MainPageScriptRunner runner;
  {
    std::lock_guard lock(runnerMu);
    // Copied so that the call below runs unlocked: a runner that installs another one cannot
    // deadlock.
    runner = runnerLocked();
  }
  if (runner) runner(script);
}

}  // namespace tavrix
