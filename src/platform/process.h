#pragma once
// The running process, its environment and the user's rights.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/types.h"

namespace tavrix::platform {

std::uint32_t currentProcessId();
// Full path of the running program file; an error when it cannot be read.
Result<std::filesystem::path> programPath();
// The process's arguments in UTF-8, the program path first. On Windows they are read from the
// process's own (wide) command line, split as CommandLineToArgvW does, since the narrow argv of the
// C runtime loses every character outside the ANSI code page; elsewhere they are argv.
std::vector<std::string> processArguments(int argc, char** argv);

std::optional<std::string> getEnv(std::string_view name);
void setEnv(std::string_view name, std::string_view value);

// shell32 IsUserAnAdmin.
bool isUserAnAdmin();

// kernel32 SetErrorMode; returns false when the function cannot be found.
bool setErrorMode(unsigned mode);

// Keeps the current folder out of the process's own searches, for a process whose current folder
// others can write to: no DLL is loaded from it (SetDllDirectoryW(L"")) and SearchPathW looks
// there only after the system folders (SetSearchPathMode, safe mode, for the process's lifetime).
// Called first thing at start; an error names the step that failed.
Result<void> keepCurrentFolderOutOfSearches();

// A soft limit on the process's own memory: the system trims the process's working set towards
// `bytes` when memory is short, and never fails an allocation because of it
// (SetProcessWorkingSetSizeEx with QUOTA_LIMITS_HARDWS_MAX_DISABLE). An error says why the limit
// was refused.
Result<void> setSoftMemoryLimit(std::uint64_t bytes);

// shell32 ShellExecuteW. Returns the numeric result: above 32 is success.
std::intptr_t shellExecute(Hwnd owner, std::string_view verb, std::string_view file, std::string_view parameters,
                           std::string_view directory, int showCommand);
// Starts a program with its arguments, with no console window and a hidden start-up window
// (CREATE_NO_WINDOW, SW_HIDE), and lets it run on its own: it is not waited for, gets none of the
// client's handles and is not put into the client's job. `program` is a full path, or the bare
// name of a system program ("notepad.exe", "explorer.exe"), which is taken from the system folder,
// else the Windows folder, and never looked up anywhere else (see systemProgramFileName).
Result<void> startDetachedHidden(std::string_view program, const std::vector<std::string>& args);

// Starts a system program (a bare name, taken from the system folder only) with `commandLine` as
// its whole raw command line, in a new console window of its own (CREATE_NEW_CONSOLE), and lets it
// run on its own: not waited for, none of the client's handles.
Result<void> startInNewConsole(std::string_view program, std::string_view commandLine);

// The computer's DNS host name (GetComputerNameExW, ComputerNameDnsHostname).
Result<std::string> computerHostName();

// Starts a program file (a full path) with its arguments in `directory`, in a process group of its
// own, with no console window and a hidden start-up window (CREATE_NO_WINDOW |
// CREATE_NEW_PROCESS_GROUP, SW_HIDE). It is not waited for and gets none of the client's handles.
// The program's own helper instances (the update supervisor) start this way.
Result<void> startProgramHidden(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path& directory);

// Text of the calling thread's last system error.
std::string lastErrorText();

// Ends the process at once with the code (no destructors of other threads run).
[[noreturn]] void exitProcess(int code);

// A stack trace of the calling thread, one frame a line.
std::string currentStackTrace();

// Makes fatal signals/exceptions write a crash report to the given file descriptor.
void installFatalCrashReporter(int fd);

// The process's interrupt and termination notifications (console control events on Windows;
// SIGINT, SIGTERM and SIGHUP here). Install once; then waitForTerminationNotification blocks until
// the first one arrives and names it.
void installTerminationNotifications();
std::string waitForTerminationNotification();

// Windows command-line splitting with the CommandLineToArgvW rules for arguments. The text holds
// arguments only (as ShellExecute parameters do): the first word gets no program-name treatment.
std::vector<std::string> splitWindowsCommandLine(std::string_view commandLine);
// One argument in double quotes, escaped so that splitWindowsCommandLine gives back exactly it.
std::string quoteWindowsArgument(std::string_view arg);

}  // namespace tavrix::platform
