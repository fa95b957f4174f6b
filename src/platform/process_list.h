#pragma once
// The system's process list and ending a process by its id, shaped like the kernel32 tool-help
// snapshot and OpenProcess/TerminateProcess/WaitForSingleObject.
#include <cstdint>
#include <filesystem>
#include <memory>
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

// Opens the process with synchronise rights only and waits up to `waitMs` for it to end. True when
// it ended within the wait, or cannot be opened (it is gone already); false when it still runs.
bool waitForProcessExit(std::uint32_t pid, std::uint32_t waitMs);

// One process opened by id with terminate, limited-query and synchronise rights. Every call
// reaches the same process, even if its id is reused by another after it ended.
class OpenedProcess {
 public:
  struct Impl;
  explicit OpenedProcess(std::unique_ptr<Impl> impl);
  ~OpenedProcess();
  OpenedProcess(const OpenedProcess&) = delete;
  OpenedProcess& operator=(const OpenedProcess&) = delete;

  // The full path of its program file (QueryFullProcessImageNameW).
  Result<std::filesystem::path> imagePath() const;
  // Terminates it with `exitCode` and waits up to `waitMs` for it to end.
  Result<void> terminate(std::uint32_t exitCode, std::uint32_t waitMs);

 private:
  std::unique_ptr<Impl> impl_;
};

// An error when the process does not exist or is not ours to open.
Result<std::unique_ptr<OpenedProcess>> openProcessForTermination(std::uint32_t pid);

}  // namespace tavrix::platform
