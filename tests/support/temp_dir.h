#pragma once
// Test support: a private temporary folder, and a private simulated Windows host.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::testing {

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the simulated host at a fresh root for the life of the object (sets TAVRIX_SIM_ROOT,
// clears APPDATA and the other folder variables a test could inherit) and restores the
// environment afterwards.
class ScopedSimHost {
 public:
  ScopedSimHost();
  ~ScopedSimHost();
  ScopedSimHost(const ScopedSimHost&) = delete;
  ScopedSimHost& operator=(const ScopedSimHost&) = delete;
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

}  // namespace tavrix::testing
