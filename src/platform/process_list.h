#pragma once
// The system's process list and ending a process by its id, shaped like the kernel32 tool-help
// snapshot and OpenProcess/TerminateProcess/WaitForSingleObject.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavrix::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  // The process that created it. Windows keeps this id after the creator has ended.
  std::uint32_t parentPid = 0;
  std::string imageName;  // the program file's name, e.g. "msedgewebview2.exe"
};

// Every process of the system at this moment; an error when the list cannot be taken.
Result<std::vector<ProcessEntry>> processSnapshot();

// Opens the process with terminate and synchronise rights only, terminates it with `exitCode`,
// and waits up to `waitMs` for it to end. An error when it cannot be opened or terminated (gone,
// or not ours to end); success does not promise that it ended within the wait.
Result<void> terminateProcessById(std::uint32_t pid, std::uint32_t exitCode, std::uint32_t waitMs);

}  // namespace tavrix::platform
