#pragma once
// Test support: attaches a fresh file to the process log for the life of the object, so a test
// can read back exactly what was logged. Detaches it (lines go to stderr again) at the end.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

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

  // Read with the standard library: the common tests stay free of the platform layer.
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path_.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// The pattern of one log line carrying `message` (regex metacharacters in it are escaped).
std::string logLinePattern(const std::string& message);

}  // namespace tavrix::testing
