#!/usr/bin/env bash
# Installs what is missing, builds every test in a normal and in a sanitizer (ASan + UBSan) tree,
# and runs them all; then cross-builds the Windows program and runs its tests under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/setup-deps.sh"
"$root/tools/setup-browser-tests.sh"

jobs="$(nproc)"

# Each test run has a network namespace of its own where only loopback exists: the tests' fixed
# ports (the core's 18808-18810, the demo's) cannot meet another run or program on this machine,
# and no test can reach outside. Afterwards no process of the build folders may still run.
isolate=(unshare --net)
if [ "$(id -u)" -ne 0 ]; then isolate=(unshare --net --map-root-user); fi
run_ctest() {  # BUILD_DIR [ctest arguments...]
  local dir="$1" rc=0
  shift
  "${isolate[@]}" bash -c 'ip link set lo up && exec ctest "$@"' ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || rc=$?
  "$root/tools/leftover-processes.sh" "$root/build" "$root/build-asan" "$root/build-win" || rc=1
  return "$rc"
}

echo "== build (RelWithDebInfo) =="
"$root/tools/build.sh" "$root/build" -DTAVRIX_PROFILE=local
echo "== tests =="
run_ctest "$root/build"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer) =="
BUILD_TYPE=Debug "$root/tools/build.sh" "$root/build-asan" -DTAVRIX_PROFILE=local -DTAVRIX_SANITIZE=ON -DTAVRIX_BUILD_BENCH=OFF
echo "== tests under sanitizers =="
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_ctest "$root/build-asan"

echo "== Windows build (MinGW-w64 cross build of Tavrix.exe and the Windows tests) =="
"$root/tools/build-windows.sh" "$root/build-win"
echo "== Windows tests under Wine =="
"$root/tools/run-wine-tests.sh" "$root/build-win"
"$root/tools/leftover-processes.sh" "$root/build" "$root/build-asan" "$root/build-win"
