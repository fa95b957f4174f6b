#include "support/demo_service.h"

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
#include "support/test_paths.h"

namespace tavrix::testing {

namespace fs = std::filesystem;

namespace {

using DemoClock = std::chrono::steady_clock;
// Certificates, three v2ray servers and the emulator: a few seconds on a busy machine.
constexpr std::chrono::seconds kDemoStartPatience{60};
// The script stops its processes with SIGTERM and waits up to 5 s for each group of them.
constexpr std::chrono::seconds kDemoStopPatience{15};

fs::path demoScript() { return fs::path(TAVRIX_SERVICE_EMULATOR_DIR).parent_path() / "demo" / "demo_service.py"; }

// Whether the child has ended, without reaping it: its id stays taken (and so does its group's)
// until it is reaped.
bool demoChildEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

DemoService::DemoService(DemoServiceOptions options)
    : stateDir_(dir_.path() / "demo"),
      readyFile_(dir_.path() / "ready.json"),
      outputFile_(dir_.path() / "demo_service.log") {
  start(options);
  try {
    waitUntilReady();
    readReadyFile();
  } catch (...) {
    stop();
    throw;
  }
  env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::string>>{
      {"TAVRIX_SERVICE_PORT", std::to_string(emulatorPort_)},
      {"TAVRIX_SERVICE_CA", caFile_.string()},
      {"SSL_CERT_FILE", caFile_.string()},
  });
}

DemoService::~DemoService() {
  stop();
  env_.reset();
}

void DemoService::start(const DemoServiceOptions& options) {
  const std::string core = options.serveCore ? std::string(TAVRIX_STANDIN_CORE) : std::string();
  std::vector<std::string> args{findPython3(),
                                demoScript().string(),
                                "--state-dir", stateDir_.string(),
                                "--ready-file", readyFile_.string(),
                                "--emulator-port", std::to_string(options.emulatorPort),
                                "--servers", std::to_string(options.serverCount),
                                "--core", core};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int out = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create " + outputFile_.string() + ": " + std::strerror(errno));
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own process group, which its processes join; SIGTERM (a clean stop) should the test die.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  ::setpgid(pid_, pid_);  // also here, so the group exists before anything is signalled
}

void DemoService::waitUntilReady() {
  const auto deadline = DemoClock::now() + kDemoStartPatience;
  while (DemoClock::now() < deadline) {
    if (demoChildEnded(pid_)) throw std::runtime_error("the demo service exited at start:\n" + output());
    if (fs::exists(readyFile_)) {
      ready_ = nlohmann::json::parse(readWholeFile(readyFile_), nullptr, false);
      if (ready_.is_object() && ready_.value("emulator_port", 0) > 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the demo service was not ready within 60 s:\n" + output());
}

void DemoService::readReadyFile() {
  userId_ = ready_.at("user_id").get<std::string>();
  targetUrl_ = ready_.at("target_url").get<std::string>();
  checkUrl_ = ready_.at("check_url").get<std::string>();
  checkNames_ = ready_.at("check_names").get<std::vector<std::string>>();
  targetName_ = ready_.at("target_name").get<std::string>();
  targetPort_ = ready_.at("target_port").get<int>();
  emulatorPort_ = ready_.at("emulator_port").get<int>();
  emulatorPid_ = ready_.at("emulator_pid").get<pid_t>();
  caFile_ = ready_.at("ca_file").get<std::string>();
  emulatorRequestsFile_ = ready_.at("emulator_requests").get<std::string>();
  targetRequestsFile_ = ready_.at("target_requests").get<std::string>();
  for (const nlohmann::json& s : ready_.at("servers")) {
    servers_.push_back(DemoServer{
        .name = s.at("name").get<std::string>(),
        .serverName = s.at("server_name").get<std::string>(),
        .port = s.at("port").get<int>(),
        .pid = s.at("pid").get<pid_t>(),
        .sourceAddress = s.at("source_address").get<std::string>(),
        .shareLink = s.at("share_link").get<std::string>(),
        .log = s.at("log").get<std::string>(),
        .accessLog = s.at("access_log").get<std::string>(),
    });
  }
  childPids_ = ready_.at("pids").get<std::vector<pid_t>>();
  paused_.assign(servers_.size(), false);
}

void DemoService::setSmartRulesVariant(const std::string& name) const {
  const nlohmann::json& variant = ready_.at("smart_rules_variants").at(name);
  const std::filesystem::path scenarioFile = ready_.at("emulator_scenario_file").get<std::string>();
  const nlohmann::json scenarios = {{"paths", {{"/dl/smart_rules.json", variant}}}};
  // Renamed into place, so the emulator never reads half a file.
  const std::filesystem::path temporary = scenarioFile.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << scenarios.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, scenarioFile);
}

std::string DemoService::smartRulesDocument() const {
  const std::filesystem::path file =
      std::filesystem::path(ready_.at("emulator_data_dir").get<std::string>()) / "dl" / "smart_rules.json";
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return bytes.str();
}

void DemoService::pauseServer(std::size_t index) { signalServer(index, SIGSTOP); }

void DemoService::resumeServer(std::size_t index) { signalServer(index, SIGCONT); }

void DemoService::signalServer(std::size_t index, int signal) {
  const DemoServer& server = servers_.at(index);
  if (::kill(server.pid, signal) != 0) {
    throw std::runtime_error("cannot send SIG" + std::string(::sigabbrev_np(signal)) + " to the v2ray of " +
                             server.serverName + " (pid " + std::to_string(server.pid) + "): " + std::strerror(errno));
  }
  paused_[index] = signal == SIGSTOP;
}

void DemoService::stop() {
  if (pid_ <= 0) return;
  // A stopped v2ray would take SIGTERM only once continued: the script would wait out its patience.
  for (std::size_t i = 0; i < paused_.size(); ++i) {
    if (paused_[i]) ::kill(servers_[i].pid, SIGCONT);
  }
  ::kill(pid_, SIGTERM);
  const auto deadline = DemoClock::now() + kDemoStopPatience;
  while (!demoChildEnded(pid_) && DemoClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever of the group is left (the script, or a process it could not stop). The script is not
  // reaped yet, so the group's id cannot name anyone else.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::vector<nlohmann::json> DemoService::emulatorRequests() const { return readJsonLines(emulatorRequestsFile_); }

std::vector<nlohmann::json> DemoService::targetRequests() const { return readJsonLines(targetRequestsFile_); }

std::string DemoService::output() const { return readWholeFile(outputFile_); }

}  // namespace tavrix::testing
