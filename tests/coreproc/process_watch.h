#pragma once
// Test support: looking at processes and files that child processes write.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::testing {

// Waits until the file exists and contains `text`; false after the timeout.
bool waitForFileText(const std::filesystem::path& path, const std::string& text, std::chrono::milliseconds timeout);

// The direct children that a process's main thread started (from /proc).
std::vector<pid_t> childrenOf(pid_t pid);

// Whether the process id still names a process that has not ended (zombies count as ended).
bool isRunning(pid_t pid);
// Whether the process id names any process at all, zombies included (a zombie is not reaped yet).
bool processExists(pid_t pid);
// Polls until `processExists(pid)` is false; false after the timeout.
bool waitUntilGone(pid_t pid, std::chrono::milliseconds timeout);

// waitpid for a child of this process, up to the timeout: its raw status, or nullopt when it has
// not ended by then (it is left alone).
std::optional<int> waitChildStatus(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace tavrix::testing
