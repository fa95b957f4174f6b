#pragma once
// Files of the simulated host held open by another program, for tests.
#include <filesystem>

namespace tavrix::sim {

// Another program (an antivirus scan, a backup tool) holding a file open without sharing it:
// while this object lives, opening the file fails with the sharing violation, as it does on
// Windows. Holds are seen by the process that takes them.
//
// A RunningImage hold is a program file a running process was started from: Windows lets it be
// renamed but neither deleted nor opened for writing.
enum class HoldKind { Exclusive, RunningImage };

class FileHold {
 public:
  explicit FileHold(std::filesystem::path path, HoldKind kind = HoldKind::Exclusive);
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

 private:
  std::filesystem::path path_;
  HoldKind kind_;
};

}  // namespace tavrix::sim
