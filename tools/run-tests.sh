#!/usr/bin/env bash
# Installs what is missing, builds every test in a normal and in a sanitizer (ASan + UBSan) tree,
# and runs them all; then cross-builds the Windows program and runs its tests under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/setup-deps.sh"
"$root/tools/setup-browser-tests.sh"

jobs="$(nproc)"

echo "== build (RelWithDebInfo) =="
"$root/tools/build.sh" "$root/build" -DTAVRIX_PROFILE=local
echo "== tests =="
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer) =="
BUILD_TYPE=Debug "$root/tools/build.sh" "$root/build-asan" -DTAVRIX_PROFILE=local -DTAVRIX_SANITIZE=ON -DTAVRIX_BUILD_BENCH=OFF
echo "== tests under sanitizers =="
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

echo "== Windows build (MinGW-w64 cross build of Tavrix.exe and the Windows tests) =="
"$root/tools/build-windows.sh" "$root/build-win"
echo "== Windows tests under Wine =="
"$root/tools/run-wine-tests.sh" "$root/build-win"
