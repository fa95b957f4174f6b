#pragma once
// Test support: the local service emulator (tools/service_emulator) as a real process for one
// test. It serves HTTPS on a free loopback port with test certificates, its own data folder and
// scenario file. While it runs, TAVRIX_SERVICE_PORT and TAVRIX_SERVICE_CA point the local build
// at it; both are restored, and the process is killed by its pid, when the object goes.
//
// Create it on the thread that runs the test: the emulator is also killed when that thread ends.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tavrix::testing {

// Makes a fresh set of test certificates (its own authority) in a folder with make_certs.sh.
void makeTestCertificates(const std::filesystem::path& folder);

class ServiceEmulator {
 public:
  ServiceEmulator();  // throws std::runtime_error when it cannot start
  ~ServiceEmulator();
  ServiceEmulator(const ServiceEmulator&) = delete;
  ServiceEmulator& operator=(const ServiceEmulator&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }
  const std::filesystem::path& caFile() const { return caFile_; }

  // Writes a file of the data folder ("sub/<id>", "sub/<id>.userinfo", "dl/geoip.dat", ...).
  void putFile(const std::string& relativePath, std::string_view bytes) const;
  // Replaces the scenario document (see tools/service_emulator/emulator.py), e.g.
  // {"paths": {"/sub/a": {"status": 503}}}; it applies from the next request on.
  void setScenarios(const nlohmann::json& scenarios) const;
  // The requests that reached it so far, oldest first: {"method", "path", "query", "headers", "sni"}.
  std::vector<nlohmann::json> requests() const;
  // Kills it now (the destructor does it otherwise).
  void stop();

 private:
  struct SavedVariable {
    std::string name;
    std::optional<std::string> value;
  };

  void start();
  void waitUntilReady();
  std::string startupLog() const;
  void setVariable(const char* name, const std::string& value);

  TempDir dir_;
  std::filesystem::path dataDir_;
  std::filesystem::path caFile_;
  std::filesystem::path scenarioFile_;
  std::filesystem::path readyFile_;
  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<SavedVariable> saved_;
};

}  // namespace tavrix::testing
