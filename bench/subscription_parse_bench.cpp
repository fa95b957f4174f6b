// Reading subscription bodies: share-link lists of growing size, plain and base64, and one body at
// the 10 MiB download limit. "per_link" is the time per link, which stays flat when the parser
// grows linearly.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/base64.h"
#include "subscription/share_links.h"

namespace {

constexpr std::size_t kDownloadLimit = 10 * 1024 * 1024;

// A link as the service writes them: Reality, a Cyrillic name, a few classes of host.
std::string sampleLink(std::size_t i) {
  static const char* const kHosts[] = {"de1.tvx-nodes.example", "203.0.113.7", "nl.vpn.example.org", "198.51.100.20"};
  static const char* const kNames[] = {"%F0%9F%87%A9%F0%9F%87%AA%20Germany%20%D0%A1%D0%B5%D1%80%D0%B2%D0%B5%D1%80",
                                       "NL%20Amsterdam%20fast", "Dramon%20DE%232", "Custom%20node"};
  return "vless://0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i) + "@" + kHosts[i % 4] + ":" +
         std::to_string(i % 3 == 0 ? 8443 : 443) +
         "?encryption=none&flow=xtls-rprx-vision&fp=chrome&pbk=LocalTestRealityKeyA00000000000000000000000"
         "&security=reality&sid=1a2b3c4d&sni=www.example.com&spx=%2F&type=tcp#" +
         kNames[i % 4] + "%20" + std::to_string(i);
}

std::string sampleBody(std::size_t links) {
  std::string body;
  for (std::size_t i = 0; i < links; ++i) body += sampleLink(i) + "\n";
  return body;
}

std::string bodyOfSize(std::size_t bytes) {
  std::string body;
  for (std::size_t i = 0; body.size() + 400 < bytes; ++i) body += sampleLink(i) + "\n";
  return body;
}

void run(benchmark::State& state, const std::string& body) {
  std::size_t links = 0;
  for (auto _ : state) {
    auto servers = tavrix::parseSubscriptionBody(body, {});
    links = servers.size();
    benchmark::DoNotOptimize(servers);
  }
  state.counters["links"] = static_cast<double>(links);
  state.counters["per_link"] = benchmark::Counter(static_cast<double>(links) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void BM_ParsePlainBody(benchmark::State& state) { run(state, sampleBody(static_cast<std::size_t>(state.range(0)))); }

void BM_ParseBase64Body(benchmark::State& state) {
  run(state, tavrix::base64Encode(sampleBody(static_cast<std::size_t>(state.range(0)))));
}

void BM_ParseTenMebibyteBody(benchmark::State& state) { run(state, bodyOfSize(kDownloadLimit)); }

void BM_ParseTenMebibyteBase64Body(benchmark::State& state) {
  run(state, tavrix::base64Encode(bodyOfSize(kDownloadLimit / 4 * 3)));
}

BENCHMARK(BM_ParsePlainBody)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBase64Body)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTenMebibyteBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTenMebibyteBase64Body)->Unit(benchmark::kMillisecond);

}  // namespace
