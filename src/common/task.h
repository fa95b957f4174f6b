#pragma once
// Background tasks. Every task runs through one guard: an escaping fault is logged as
// "FATAL PANIC in " + name + ": " + fault, and the task ends; the process goes on.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrix {

// Runs fn in the calling thread under the guard. Returns false when fn faulted.
bool runGuarded(std::string_view name, const std::function<void()>& fn);

// Starts fn on its own detached thread under the guard.
void goTask(std::string name, std::function<void()> fn);

// Tasks whose lifetime an owner bounds: join() waits for all of them (also done on destruction).
// The owner is responsible for making them return (usually through a CancelToken). Tasks that
// have ended are joined when the next one starts, so a long-lived group that starts tasks all the
// time (a few per connection) holds only the ones still running.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void go(std::string name, std::function<void()> fn);
  void join();
  // Tasks started and not yet joined (ended ones included until the next go or join).
  std::size_t size();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void joinEndedLocked();

  std::mutex mu_;
  std::vector<Running> running_;
};

}  // namespace tavrix
