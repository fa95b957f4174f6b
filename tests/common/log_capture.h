#pragma once
// Test support: attaches a fresh file to the process log for the life of the object, so a test
// can read back exactly what was logged. Detaches it (lines go to stderr again) at the end.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace tavrix::testing {

class LogCapture {
 public:
  LogCapture() : path_(dir_.path() / "boot.log") {
    std::FILE* file = std::fopen(path_.c_str(), "a");
    if (file == nullptr) throw std::runtime_error("cannot open " + path_.string());
    setLogFile(file);
  }
  ~LogCapture() { setLogFile(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    auto content = readFile(path_);
    if (!content) throw std::runtime_error(content.error().message);
    return *content;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// The pattern of one log line carrying `message` (regex metacharacters in it are escaped).
std::string logLinePattern(const std::string& message);

}  // namespace tavrix::testing
