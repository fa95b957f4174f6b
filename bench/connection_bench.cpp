// The client's own work in a connect and a stop, and its memory over many connections, with the
// stand-in core behind the offline demo service (real v2ray servers on loopback).
//
// Run from the checkout after a build (tools/build.sh build):
//   build/bench/tavrix_bench --benchmark_filter='Connect|Stop|Cycles'
// TAVRIX_DEMO_SCRIPT and TAVRIX_BENCH_CORE name the demo script and the stand-in core when they
// are not at tools/demo/demo_service.py and build/tools/xray.exe. The settling delay is set to
// zero: what remains of a start is the client's own work (the core's start-up runs beside it).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/json.h"
#include "manager/core_process.h"
#include "manager/xray_manager.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "shell/new_manager.h"
#include "winnet/system_proxy.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// The demo service and one manager connected to it, for the whole benchmark program.
class DemoConnection {
 public:
  static DemoConnection& get() {
    static DemoConnection instance;
    return instance;
  }
  const std::string& problem() const { return problem_; }
  tavrix::XrayManager& manager() { return *manager_; }

 private:
  DemoConnection() {
    char pattern[] = "/tmp/tavrix-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      problem_ = "no temporary folder";
      return;
    }
    root_ = pattern;
    ::setenv("TAVRIX_SIM_ROOT", (root_ / "sim").c_str(), 1);
    if (!startDemo()) return;
    manager_ = tavrix::NewXrayManager();
    manager_->exeDir = root_ / "install";
    fs::create_directories(manager_->exeDir);
    manager_->xrayBinPath = manager_->exeDir / "xray.exe";
    manager_->lifecycleTimings.settle = 0ms;
    auto fetched = manager_->FetchServersWithURL(key_);
    if (!fetched) {
      problem_ = "subscription: " + fetched.error().message;
      return;
    }
    manager_->EnsureCoreBinaries();
  }

  bool startDemo() {
    const std::string script = envOr("TAVRIX_DEMO_SCRIPT", "tools/demo/demo_service.py");
    const fs::path ready = root_ / "demo" / "ready.json";
    outputFile_.reset(std::fopen((root_ / "demo.log").c_str(), "a"));
    auto demo = tavrix::platform::startChildProcess(tavrix::platform::ChildProcessSpec{
        .program = "/usr/bin/python3",
        .args = {script, "--state-dir", (root_ / "demo").string(), "--emulator-port", "0", "--core",
                 envOr("TAVRIX_BENCH_CORE", "build/tools/xray.exe")},
        .output = outputFile_.get(),
    });
    if (!demo) {
      problem_ = "demo service: " + demo.error().message;
      return false;
    }
    demo_ = std::move(*demo);
    const auto deadline = Clock::now() + 60s;
    while (!fs::exists(ready) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    auto doc = tavrix::parseJson(tavrix::platform::readFile(ready).value_or(""));
    if (!doc || !doc->is_object()) {
      problem_ = "the demo service did not come up (see " + (root_ / "demo.log").string() + ")";
      return false;
    }
    key_ = doc->value("key", "");
    ::setenv("TAVRIX_SERVICE_PORT", std::to_string(doc->value("emulator_port", 0)).c_str(), 1);
    ::setenv("TAVRIX_SERVICE_CA", doc->value("ca_file", "").c_str(), 1);
    ::setenv("SSL_CERT_FILE", doc->value("ca_file", "").c_str(), 1);
    return true;
  }

  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f) std::fclose(f);
    }
  };
  fs::path root_;
  std::string key_;
  std::string problem_;
  std::unique_ptr<std::FILE, FileCloser> outputFile_;
  std::unique_ptr<tavrix::platform::ChildProcess> demo_;
  std::shared_ptr<tavrix::XrayManager> manager_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory of this process in KiB.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// From the call to Start until it returns with the system proxy set.
void BM_ConnectOverhead(benchmark::State& state) {
  auto& demo = DemoConnection::get();
  if (!demo.problem().empty()) return state.SkipWithError(demo.problem().c_str());
  auto& m = demo.manager();
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto started = m.Start(0);
    state.SetIterationTime(seconds(Clock::now() - begin));
    if (!started) return state.SkipWithError(started.error().message.c_str());
    m.stopInternal(false);
  }
}
BENCHMARK(BM_ConnectOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// A whole stop, and the part of it that is the core's own way out (its graceful stop).
void BM_StopOverhead(benchmark::State& state) {
  auto& demo = DemoConnection::get();
  if (!demo.problem().empty()) return state.SkipWithError(demo.problem().c_str());
  auto& m = demo.manager();
  double coreExit = 0;
  for (auto _ : state) {
    if (auto started = m.Start(0); !started) return state.SkipWithError(started.error().message.c_str());
    std::this_thread::sleep_for(300ms);  // the core is listening
    const auto begin = Clock::now();
    m.stopInternal(false);
    state.SetIterationTime(seconds(Clock::now() - begin));
  }
  // The core's own exit, measured alone on a fresh core.
  for (int i = 0; i < 10; ++i) {
    if (auto started = m.Start(0); !started) return state.SkipWithError(started.error().message.c_str());
    std::this_thread::sleep_for(300ms);
    std::shared_ptr<tavrix::CoreProcess> core;
    {
      std::lock_guard lock(m.mu);
      core = m.cmd;
    }
    const auto begin = Clock::now();
    tavrix::gracefulStopXrayProcess(core, m.lifecycleTimings.coreStop);
    coreExit += seconds(Clock::now() - begin);
    m.stopInternal(false);
  }
  state.counters["core_exit_ms"] = coreExit / 10 * 1000;
}
BENCHMARK(BM_StopOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A simulated host of its own for one benchmark: TAVRIX_SIM_ROOT points at a fresh folder until
// the end of the scope, so what other benchmarks left on their host does not count.
class FreshSimHost {
 public:
  FreshSimHost() {
    if (const char* current = std::getenv("TAVRIX_SIM_ROOT")) previous_ = current;
    char pattern[] = "/tmp/tavrix-bench-host-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) folder_ = pattern;
    ::setenv("TAVRIX_SIM_ROOT", folder_.c_str(), 1);
  }
  ~FreshSimHost() {
    if (previous_) ::setenv("TAVRIX_SIM_ROOT", previous_->c_str(), 1);
    else ::unsetenv("TAVRIX_SIM_ROOT");
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  FreshSimHost(const FreshSimHost&) = delete;
  FreshSimHost& operator=(const FreshSimHost&) = delete;

 private:
  std::optional<std::string> previous_;
  fs::path folder_;
};

// The simulated host's share of a connect, measured alone on a fresh host: pointing the system
// proxy at the core (the modelled registry) and creating the core's process (fork, exec, job).
void BM_HostSystemProxySet(benchmark::State& state) {
  FreshSimHost host;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrix::SetSystemProxyWithDirect(tavrix::kLocalProxyServer, true, ""));
    state.PauseTiming();
    (void)tavrix::ClearSystemProxy();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HostSystemProxySet)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_HostCoreLaunch(benchmark::State& state) {
  auto& demo = DemoConnection::get();
  if (!demo.problem().empty()) return state.SkipWithError(demo.problem().c_str());
  auto& m = demo.manager();
  for (auto _ : state) {
    auto core = tavrix::launchManagerCore(m);
    state.PauseTiming();
    if (!core) return state.SkipWithError(core.error().message.c_str());
    tavrix::gracefulStopXrayProcess(*core, 300ms);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HostCoreLaunch)->Unit(benchmark::kMillisecond)->Iterations(30);

// Resident memory after the first connect/disconnect cycle and after 200 of them.
void BM_ConnectCycles200(benchmark::State& state) {
  auto& demo = DemoConnection::get();
  if (!demo.problem().empty()) return state.SkipWithError(demo.problem().c_str());
  auto& m = demo.manager();
  for (auto _ : state) {
    long afterFirst = 0;
    double firstConnect = 0, lastConnect = 0;
    for (int cycle = 1; cycle <= 200; ++cycle) {
      const auto begin = Clock::now();
      if (auto started = m.Start(cycle % 3); !started) return state.SkipWithError(started.error().message.c_str());
      const double took = seconds(Clock::now() - begin);
      m.stopInternal(false);
      if (cycle == 1) afterFirst = residentKiB();
      (cycle == 1 ? firstConnect : lastConnect) = took;
    }
    state.counters["connect_1_ms"] = firstConnect * 1000;
    state.counters["connect_200_ms"] = lastConnect * 1000;
    state.counters["rss_after_1_kib"] = static_cast<double>(afterFirst);
    state.counters["rss_after_200_kib"] = static_cast<double>(residentKiB());
  }
}
BENCHMARK(BM_ConnectCycles200)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
