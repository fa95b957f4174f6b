// Helper commands that own a named mutex in a process of their own.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "helper_commands.h"
#include "platform/named_mutex.h"

namespace tavrix::win32helper {

namespace {

// Creates the mutex owned and prints "owned"; when it was not new, prints why and gives 0.
platform::Handle createOwned(const std::string& name) {
  const auto created = platform::createMutex(name, true);
  if (created.handle == 0 || created.lastError != platform::kErrorSuccess) {
    std::printf("error: createMutex gave handle %s and code %u\n", created.handle != 0 ? "set" : "0",
                created.lastError);
    return 0;
  }
  std::printf("owned\n");
  std::fflush(stdout);
  return created.handle;
}

}  // namespace

// mutex-abandon NAME: creates the mutex owned, waits until a mutex named NAME.go exists (the
// test's signal to go on) and ends without releasing the first.
int takeMutexAndExit(const Args& args) {
  if (args.size() != 1) return 64;
  if (createOwned(args[0]) == 0) return 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto go = platform::openMutex(args[0] + ".go");
    if (go.handle != 0) {
      platform::closeMutexHandle(go.handle);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("error: no signal to end came\n");
  return 1;
}

// mutex-hold NAME MS: creates the mutex owned, keeps it for MS milliseconds, then releases it.
int holdMutex(const Args& args) {
  if (args.size() != 2) return 64;
  const platform::Handle mutex = createOwned(args[0]);
  if (mutex == 0) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(args[1])));
  platform::releaseMutex(mutex);
  platform::closeMutexHandle(mutex);
  return 0;
}

}  // namespace tavrix::win32helper
