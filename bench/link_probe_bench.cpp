// The wall time of one latency probe round over 100 servers on loopback, half of which never
// answer, with the product's limits (1.5 s per attempt, 150 ms before the second): the silent
// servers bound the round at about two attempts and the pause, since every server is probed at
// once.
//
//   build/bench/tavrix_bench --benchmark_filter=PingsProbeRound
#include <stdlib.h>

#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "health/loopback_listeners.h"
#include "manager/xray_manager.h"
#include "shell/new_manager.h"

namespace {

constexpr int kServers = 100;

// A simulated host of its own unless the program already uses one.
void ensureSimRoot() {
  if (std::getenv("TAVRIX_SIM_ROOT") != nullptr) return;
  static char pattern[] = "/tmp/tavrix-bench-probe-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) ::setenv("TAVRIX_SIM_ROOT", pattern, 1);
}

void BM_PingsProbeRound(benchmark::State& state) {
  ensureSimRoot();
  tavrix::testing::AcceptingListener answering;
  std::vector<std::unique_ptr<tavrix::testing::BlackHoleListener>> silent;
  std::vector<tavrix::ServerProfile> servers;
  for (int i = 0; i < kServers; ++i) {
    tavrix::ServerProfile s;
    s.Index = i;
    s.Name = "Velcor " + std::to_string(i);
    s.Address = "127.0.0.1";
    if (i % 2 == 0) {
      s.Port = answering.port();
    } else {
      silent.push_back(std::make_unique<tavrix::testing::BlackHoleListener>());
      s.Port = silent.back()->port();
    }
    servers.push_back(s);
  }
  std::shared_ptr<tavrix::XrayManager> m = tavrix::NewXrayManager();
  m->linkHealthTimings = tavrix::LinkHealthTimings{};  // the product's limits
  {
    std::lock_guard lock(m->mu);
    m->servers = servers;
    m->rawConfigs.assign(servers.size(), "{}");
  }
  for (auto _ : state) benchmark::DoNotOptimize(m->performPingsProbe());
  m->shutdownForTests();
}
BENCHMARK(BM_PingsProbeRound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
