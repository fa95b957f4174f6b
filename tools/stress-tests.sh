#!/usr/bin/env bash
# Runs the tests that hold real processes and timings (proxy cores through the offline demo, client
# starts, the browser tests) repeatedly in both test trees while a busy loop runs on every core,
# as on a loaded machine. Not part of CI: a run takes long. Every test must hold.
#
# Usage: tools/stress-tests.sh [REPEATS] [CTEST_REGEX]
#   REPEATS      how often each test runs (ctest --repeat until-fail:REPEATS), default 5
#   CTEST_REGEX  which tests (ctest -R); default: the tests on the core's ports (label core_ports:
#                real cores, the demo, failover, crash safety, the browser tests with the real
#                client) and, in a second pass, the tests that start the client as a real process
# Environment: TAVRIX_STRESS_TREES (default "build build-asan"), TAVRIX_STRESS_HOGS (busy loops,
# default one per core). The trees are built by tools/run-tests.sh (or tools/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
repeats="${1:-5}"
client_starts='^(BootProcessTest|UpdateProcessTest|SingleInstanceTest|RoutingWindowTest|BootProxyCleanupTest)[.]'
selections=(-L '^core_ports$' -R "$client_starts")
if [ -n "${2:-}" ]; then selections=(-R "$2"); fi
trees=(${TAVRIX_STRESS_TREES:-build build-asan})
hogs="${TAVRIX_STRESS_HOGS:-$(nproc)}"

hog_pids=()
stop_hogs() { [ "${#hog_pids[@]}" -eq 0 ] || kill "${hog_pids[@]}" 2>/dev/null || true; }
trap stop_hogs EXIT
for _ in $(seq "$hogs"); do
  bash -c 'while :; do :; done' &
  hog_pids+=("$!")
done
echo "stress: $hogs busy loops; each test up to $repeats times; trees: ${trees[*]}"

isolate=(unshare --net)
if [ "$(id -u)" -ne 0 ]; then isolate=(unshare --net --map-root-user); fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for tree in "${trees[@]}"; do
  dir="$root/$tree"
  [ -f "$dir/CTestTestfile.cmake" ] || { echo "stress: no test tree in $dir (run tools/run-tests.sh)" >&2; exit 2; }
  started=$(date +%s)
  rc=0
  for ((i = 0; i < ${#selections[@]}; i += 2)); do
    "${isolate[@]}" bash -c 'ip link set lo up && exec ctest "$@"' ctest --test-dir "$dir" --output-on-failure \
      -j "$(nproc)" "${selections[i]}" "${selections[i+1]}" --repeat "until-fail:$repeats" || rc=$?
  done
  "$root/tools/leftover-processes.sh" "$root/build" "$root/build-asan" || rc=1
  echo "stress: $tree ended with $rc after $(( $(date +%s) - started )) s"
  [ "$rc" -eq 0 ] || status=1
done
exit "$status"
