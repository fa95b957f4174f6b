#pragma once
// Files of the simulated host held open by another program, for tests.
#include <filesystem>

namespace tavrix::sim {

// Another program (an antivirus scan, a backup tool) holding a file open without sharing it:
// while this object lives, opening the file fails with the sharing violation, as it does on
// Windows. Holds are seen by the process that takes them.
class FileHold {
 public:
  explicit FileHold(std::filesystem::path path);
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace tavrix::sim
