#include "common/task.h"

#include <exception>

#include "common/log.h"

namespace tavrix {

namespace {

void logPanic(std::string_view name, std::string_view fault) {
  std::string line = "FATAL PANIC in ";
  line.append(name).append(": ").append(fault);
  logLine(line);
}

}  // namespace

bool runGuarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    logPanic(name, e.what());
  } catch (...) {
    logPanic(name, "unknown exception");
  }
  return false;
}

void goTask(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { runGuarded(name, fn); }).detach();
}

TaskGroup::~TaskGroup() { join(); }

void TaskGroup::go(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([name = std::move(name), fn = std::move(fn)] { runGuarded(name, fn); });
}

void TaskGroup::join() {
  // Take the threads out under the lock and join them outside it, so a running task may itself
  // start more tasks in the group; those are picked up by the next round.
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (std::thread& t : running) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace tavrix
