#include "support/temp_dir.h"

#include "support/process_census.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tavrix::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
constexpr const char* kIsolatedVariables[] = {"TAVRIX_SIM_ROOT", "TAVRIX_SIM_USER", "TAVRIX_SIM_ELEVATED",
                                              "APPDATA", "LOCALAPPDATA", "USERPROFILE",
                                              "ProgramFiles", "ProgramFiles(x86)", "WEBVIEW2_USER_DATA_FOLDER",
                                              "TEMP", "TMP"};
}

ScopedSimHost::ScopedSimHost() {
  for (const char* name : kIsolatedVariables) {
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  ::setenv("TAVRIX_SIM_ROOT", dir_.path().c_str(), 1);
}

ScopedSimHost::~ScopedSimHost() {
  // Whatever the test started on this host ends with it: a process still running here would work
  // on a host whose folder is about to go.
  expectNoLeftoverProcesses(dir_.path());
  for (const auto& s : saved_) {
    if (s.value) {
      ::setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name.c_str());
    }
  }
}

}  // namespace tavrix::testing
