#!/usr/bin/env bash
# Runs the Windows tests under Wine: the ctest entries of a cross build made by
# tools/build-windows.sh (test programs started through wine, the build's emulator, and the checks
# of Tavrix.exe itself), in a throwaway Wine prefix that is removed at the end, also when a test
# fails or the run is interrupted.
# Everything runs in a network namespace of its own, where only loopback exists: the program is the
# production build, whose outside addresses must not be reached from a test. An X display of its
# own (Xvfb) lets windows and message boxes exist as they do on a desktop.
# Usage: tools/run-wine-tests.sh [BUILD_DIR] [extra ctest arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(cd "${1:-$root/build-win}" 2>/dev/null && pwd || echo "${1:-$root/build-win}")"
shift || true

if [ ! -f "$build_dir/CTestTestfile.cmake" ]; then
  echo "no cross build in $build_dir: run tools/build-windows.sh $build_dir first" >&2
  exit 2
fi

if [ "${TAVRIX_WINE_ISOLATED:-}" != 1 ]; then
  bash "$root/tools/setup-deps.sh" wine64 wine xvfb xauth iproute2 util-linux chromium
  # The window test drives the program's page in Chromium with tests/browser's playwright-core.
  bash "$root/tools/setup-browser-tests.sh"
  # As root a plain network namespace; otherwise a user namespace maps the caller to root in it.
  isolate=(unshare --net)
  if [ "$(id -u)" -ne 0 ]; then isolate=(unshare --net --map-root-user); fi
  TAVRIX_WINE_ISOLATED=1 exec "${isolate[@]}" xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24" \
    bash "$0" "$build_dir" "$@"
fi
ip link set lo up
# Windows keeps an on-link route for 127.0.0.0/8 in its route table; Linux has it only in its local
# table, which Wine's route look-ups do not read.
ip route add 127.0.0.0/8 dev lo

# No debug chatter, no dialog offering to install Mono or Gecko (the tests need neither), and no
# crash debugger: a crashing program ends with its crash instead of waiting in winedbg.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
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
wineserver -w
echo "Wine prefix set up in $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s ($WINEPREFIX)"

# One test at a time: the checks of Tavrix.exe wait for the prefix's last process to end.
ctest --test-dir "$build_dir" --output-on-failure -j 1 "$@"
