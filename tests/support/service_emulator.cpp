#include "support/service_emulator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/service_files.h"
#include "support/subprocess.h"
#include "support/test_paths.h"

namespace tavrix::testing {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kStartTimeout{15};


void writeWhole(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The test certificates, made once per test program and shared by its emulators.
const fs::path& certificateFolder() {
  static TempDir folder;
  static const bool made = (makeTestCertificates(folder.path()), true);
  (void)made;
  return folder.path();
}


}  // namespace

void makeTestCertificates(const fs::path& folder) {
  const ProcessResult result = runProcess({"/bin/bash", std::string(TAVRIX_SERVICE_EMULATOR_DIR) + "/make_certs.sh", folder.string()});
  if (result.exitCode != 0) throw std::runtime_error("make_certs.sh failed: " + result.err);
}

ServiceEmulator::ServiceEmulator()
    : dataDir_(dir_.path() / "data"),
      caFile_(certificateFolder() / "ca.pem"),
      scenarioFile_(dir_.path() / "scenarios.json"),
      readyFile_(dir_.path() / "ready.json"),
      logFile_(dir_.path() / "emulator.log") {
  fs::create_directories(dataDir_);
  setScenarios(nlohmann::json::object());
  start();
  try {
    waitUntilReady();
  } catch (...) {
    stop();
    throw;
  }
  setVariable("TAVRIX_SERVICE_PORT", std::to_string(port_));
  setVariable("TAVRIX_SERVICE_CA", caFile_.string());
}

ServiceEmulator::~ServiceEmulator() {
  stop();
  for (const SavedVariable& v : saved_) {
    if (v.value) {
      ::setenv(v.name.c_str(), v.value->c_str(), 1);
    } else {
      ::unsetenv(v.name.c_str());
    }
  }
}

void ServiceEmulator::setVariable(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  ::setenv(name, value.c_str(), 1);
}

void ServiceEmulator::start() {
  const std::string python = findPython3();
  std::vector<std::string> args{python,
                                std::string(TAVRIX_SERVICE_EMULATOR_DIR) + "/emulator.py",
                                "--port", "0",
                                "--data-dir", dataDir_.string(),
                                "--cert-dir", certificateFolder().string(),
                                "--scenario-file", scenarioFile_.string(),
                                "--ready-file", readyFile_.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot create " + logFile_.string() + ": " + std::strerror(errno));
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The emulator ends with the test even when the test dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

void ServiceEmulator::waitUntilReady() {
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the service emulator exited at start:\n" + startupLog());
    }
    if (fs::exists(readyFile_)) {
      const nlohmann::json ready = nlohmann::json::parse(readWholeFile(readyFile_), nullptr, false);
      if (ready.is_object() && ready.value("port", 0) > 0) {
        port_ = ready["port"].get<int>();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the service emulator did not start within 15 s:\n" + startupLog());
}

std::string ServiceEmulator::startupLog() const { return readWholeFile(logFile_); }

void ServiceEmulator::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ServiceEmulator::putFile(const std::string& relativePath, std::string_view bytes) const {
  writeWhole(dataDir_ / relativePath, bytes);
}

void ServiceEmulator::setScenarios(const nlohmann::json& scenarios) const {
  // Renamed into place, so the emulator never reads half a file.
  const fs::path temporary = scenarioFile_.string() + ".tmp";
  writeWhole(temporary, scenarios.dump());
  fs::rename(temporary, scenarioFile_);
}

std::vector<nlohmann::json> ServiceEmulator::requests() const { return readJsonLines(dataDir_ / "requests.jsonl"); }

}  // namespace tavrix::testing
