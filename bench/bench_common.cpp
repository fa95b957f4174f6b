// Throughput of the hashing and encoding helpers over 1 MiB inputs.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "common/base64.h"
#include "platform/hash.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string sampleBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 0x12345678;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void setProcessed(benchmark::State& state, std::size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytesPerIteration));
}

void BM_Sha256(benchmark::State& state) {
  const std::string data = sampleBytes(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(tavrix::platform::sha256(data));
  setProcessed(state, data.size());
}
BENCHMARK(BM_Sha256);

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = sampleBytes(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(tavrix::base64Encode(data));
  setProcessed(state, data.size());
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = tavrix::base64Encode(sampleBytes(kMiB));
  for (auto _ : state) {
    auto decoded = tavrix::base64Decode(text);
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  setProcessed(state, kMiB);
}
BENCHMARK(BM_Base64Decode);

}  // namespace

BENCHMARK_MAIN();
