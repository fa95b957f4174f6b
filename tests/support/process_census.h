#pragma once
// Test support: the processes a test leaves behind.
//
// A test's processes are found two ways:
//  - the ones the support code started (startProcess), until they are reaped;
//  - every process whose environment names the test's simulated host (TAVRIX_SIM_ROOT): whatever
//    the client started in turn (cores, an elevated restart, a supervisor's relaunch) carries it.
// A simulated host checks at its end that none of its processes is still running: a test that
// leaves one fails and names it, and the process is killed so that it outlives nothing.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::testing {

struct LiveProcess {
  pid_t pid = -1;
  std::string commandLine;  // its arguments joined by spaces
};

// The support code started `pid` / has reaped it.
void noteStartedProcess(pid_t pid);
void noteEndedProcess(pid_t pid);

// Running processes (zombies excluded) other than this one whose initial environment holds
// TAVRIX_SIM_ROOT=`simRoot`, and the noted ones still running when `includeNoted`.
std::vector<LiveProcess> liveTestProcesses(const std::optional<std::filesystem::path>& simRoot, bool includeNoted);

// Waits up to `grace` for those processes to end by themselves (a client's core ends a moment after
// the client). Each one still running then is reported as a failure of the current test, with its
// command line, and killed (with its process group) and reaped when it is a child of this process.
void expectNoLeftoverProcesses(const std::optional<std::filesystem::path>& simRoot,
                               std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace tavrix::testing
