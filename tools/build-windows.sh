#!/usr/bin/env bash
# Cross-builds the Windows program with Debian's MinGW-w64: Tavrix.exe (production profile) and
# the test programs of the Windows layer, in BUILD_DIR (default build-win/).
# Usage: tools/build-windows.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build-win}"
shift || true

bash "$root/tools/setup-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nlohmann-json3-dev \
  cmake ninja-build python3 ccache node-qrcode-generator googletest

# libcurl and libzip for Windows, from the cache outside the checkout (built on the first run).
prefixes="$(bash "$root/tools/mingw-deps.sh" | paste -sd ';')"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTAVRIX_MINGW_PREFIXES="$prefixes" \
  -DTAVRIX_PROFILE=production -DTAVRIX_BUILD_BENCH=OFF \
  "${launcher[@]}" "$@" >/dev/null
# The production profile's service settings this program is built with (cmake/production_settings.cmake).
echo "Service settings of the production profile (set with -DNAME=value):"
sed -n 's/^\(TAVRIX_\(SERVICE\|ALT_SERVICE\|NODE\|REALITY\|SUPPORT_BOT\|SUBSCRIPTION_BOT\|DOWNLOAD_PAGE\|UPDATE_SIGNING\)[A-Z_]*\):[A-Z]*=/  \1=/p' \
  "$build_dir/CMakeCache.txt"
cmake --build "$build_dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# The Windows tests' proxy core: v2ray for Windows (cached) next to the Windows stand-in xray.exe.
cp "$(bash "$root/tools/windows-core.sh")" "$build_dir/tools/v2ray.exe"
echo "Windows program: $build_dir/src/Tavrix.exe"
