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
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  joinEndedLocked();
  std::thread thread([name = std::move(name), fn = std::move(fn), ended] {
    runGuarded(name, fn);
    ended->store(true);
  });
  running_.push_back(Running{std::move(thread), std::move(ended)});
}

void TaskGroup::joinEndedLocked() {
  std::erase_if(running_, [](Running& task) {
    if (!task.ended->load()) return false;
    // The task has returned from its function; only the thread's own exit is left to wait for.
    task.thread.join();
    return true;
  });
}

std::size_t TaskGroup::size() {
  std::lock_guard lock(mu_);
  return running_.size();
}

void TaskGroup::join() {
  // Take the threads out under the lock and join them outside it, so a running task may itself
  // start more tasks in the group; those are picked up by the next round.
  for (;;) {
    std::vector<Running> running;
    {
      std::lock_guard lock(mu_);
      running.swap(running_);
    }
    if (running.empty()) return;
    for (Running& task : running) {
      if (task.thread.joinable()) task.thread.join();
    }
  }
}

}  // namespace tavrix
