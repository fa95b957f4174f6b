#!/usr/bin/env bash
# Runs the test programs of the Windows layer under Wine: the ctest entries of a cross build made by
# tools/build-windows.sh (each started through wine64, the build's emulator), in a throwaway Wine
# prefix that is removed at the end, also when a test fails or the run is interrupted.
# Usage: tools/run-wine-tests.sh [BUILD_DIR] [extra ctest arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build-win}"
shift || true

if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "no cross build in $build_dir: run tools/build-windows.sh $build_dir first" >&2
  exit 2
fi
bash "$root/tools/setup-deps.sh" wine64 wine
# The build starts test programs through wine64, which Debian keeps out of PATH.
if ! command -v wine64 >/dev/null 2>&1; then export PATH="/usr/lib/wine:$PATH"; fi

# No debug chatter, and no dialog offering to install Mono or Gecko: the tests need neither.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tavrix-wine.XXXXXX")"
export WINEPREFIX

stop_wine() {
  # Ends this prefix's wineserver and every Windows process still running in it.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

started=$(date +%s.%N)
wineboot -i >/dev/null 2>&1
# Windows are made by Wine's null display driver: without it and without an X display, every
# CreateWindowEx fails. The setting counts from the next start of the prefix's programs.
wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w
echo "Wine prefix set up in $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s ($WINEPREFIX)"

ctest --test-dir "$build_dir" --output-on-failure "$@"
