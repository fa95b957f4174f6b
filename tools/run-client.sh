#!/usr/bin/env bash
# Installs what is missing, builds the client and runs it on the simulated Windows host.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/setup-deps.sh"
"$root/tools/build.sh" "$root/build" -DTAVRIX_PROFILE=local
export TAVRIX_SIM_ROOT="${TAVRIX_SIM_ROOT:-$HOME/.tavrix-sim}"
status=0
"$root/build/src/tavrix" "$@" || status=$?
appdir="$(find "$TAVRIX_SIM_ROOT/Users" -maxdepth 4 -type d -name TavrixVPN 2>/dev/null | head -n 1)"
if [ -n "$appdir" ] && [ -f "$appdir/boot_debug.log" ]; then
  echo "--- last lines of $appdir/boot_debug.log ---"
  tail -n 20 "$appdir/boot_debug.log"
fi
echo "tavrix exited with code $status"
exit "$status"
