#!/usr/bin/env bash
# Names every running process that belongs to one of the given folders (its executable lies in one,
# or its first argument after the program does: a Windows program under Wine, a script), kills it,
# and fails when there was any. Run after a test run: a test that leaves a client, a core or a
# demo server behind would go on changing a host whose folder is gone.
# Usage: tools/leftover-processes.sh FOLDER...
set -uo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 FOLDER..." >&2; exit 2; }

folders=()
for f in "$@"; do folders+=("$(realpath -m "$f")/"); done

belongs() {  # $1: a path or an argument
  local f
  for f in "${folders[@]}"; do
    case "$1" in "$f"*) return 0 ;; esac
  done
  return 1
}

found=()
for proc in /proc/[0-9]*; do
  pid="${proc#/proc/}"
  [ "$pid" = "$$" ] && continue
  state="$(sed -n 's/^State:\s*\(\S\).*/\1/p' "$proc/status" 2>/dev/null)"
  [ -z "$state" ] || [ "$state" = Z ] && continue
  exe="$(readlink "$proc/exe" 2>/dev/null || true)"
  args=()
  mapfile -d '' -t args < "$proc/cmdline" 2>/dev/null || true
  hit=""
  if [ -n "$exe" ] && belongs "$exe"; then hit=1; fi
  for a in "${args[@]:0:2}"; do belongs "$a" && hit=1; done
  [ -n "$hit" ] && found+=("$pid")
done

[ "${#found[@]}" -eq 0 ] && exit 0
echo "Processes of the test run are still running after it (they are killed now):" >&2
for pid in "${found[@]}"; do
  printf '  PID %s (parent %s): %s\n' "$pid" "$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)" \
    "$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)" >&2
done
kill -KILL "${found[@]}" 2>/dev/null
exit 1
