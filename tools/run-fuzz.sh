#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*_fuzz.cpp) with clang and libFuzzer and runs each for a bounded
# time. Any crash, leak, sanitizer report or hang (one input over 10 s) fails the run; the input
# that caused it is kept in build-fuzz/artifacts/<target>/.
#
#   bash tools/run-fuzz.sh                  every target, 60 s each
#   bash tools/run-fuzz.sh 30 sub_body_fuzz one target, 30 s
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true

clang_version=16
need=()
command -v "clang++-${clang_version}" >/dev/null || need+=("clang-${clang_version}")
[ -e "/usr/lib/llvm-${clang_version}/lib/clang/${clang_version}/lib/linux/libclang_rt.fuzzer-x86_64.a" ] ||
  need+=("libclang-rt-${clang_version}-dev")
if [ ${#need[@]} -gt 0 ]; then
  bash tools/setup-deps.sh
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="clang++-${clang_version}" -DTAVRIX_FUZZ=ON \
  -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$build" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  echo "== $t: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}"; then
    echo "== $t: FAILED (inputs kept in $artifacts)"
    status=1
  fi
done
exit $status
