#pragma once
// The commands of tavrix_win32_helper.exe, the second process the tests of the Windows layer start.
// Each takes the arguments after its name, prints what the test reads to standard output (one line
// a fact) and returns the process's exit code.
#include <string>
#include <vector>

namespace tavrix::win32helper {

using Args = std::vector<std::string>;

// Process: arguments, exit codes, environment, folders, start-up window, jobs.
int printArguments(const Args& args);
int writeArgumentsToFile(const Args& args);
int exitWithCode(const Args& args);
int sleepAfterPrintingPid(const Args& args);
int printEnvironmentValue(const Args& args);
int printCurrentFolder(const Args& args);
int printStartupWindow(const Args& args);
int startGrandchildInJob(const Args& args);
int awaitConsoleBreak(const Args& args);

// Registry values written or read in this process.
int setRegistryValue(const Args& args);
int printRegistryValue(const Args& args);

// Named mutexes.
int takeMutexAndExit(const Args& args);
int holdMutex(const Args& args);

// WM_COPYDATA to a window of another process.
int sendCopyData(const Args& args);

}  // namespace tavrix::win32helper
