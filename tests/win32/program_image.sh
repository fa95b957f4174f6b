#!/usr/bin/env bash
# The Windows program file: a 64-bit GUI program that needs no DLL besides the system's own (the
# C and C++ runtimes, libcurl, libzip and zlib are linked in), with its manifest and icon.
# Usage: program_image.sh TAVRIX_EXE
set -uo pipefail
exe="$1"
objdump=x86_64-w64-mingw32-objdump

failures=0
check() {  # DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

headers="$("$objdump" -p "$exe")"
check "PE32+ for x86-64" grep -q "^Magic.*020b" <<<"$headers"
check "GUI subsystem" grep -qE "^Subsystem[[:space:]]+00000002" <<<"$headers"

# DLLs every Windows installation has in System32.
system_dlls="advapi32 bcrypt comctl32 comdlg32 crypt32 gdi32 iphlpapi kernel32 msvcrt ole32 oleaut32 secur32 \
shell32 shlwapi user32 userenv version wininet winmm ws2_32 dwmapi uxtheme ntdll rpcrt4 normaliz wldap32"
mapfile -t imported < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sed 's/\.dll$//')
check "imports DLLs at all" test "${#imported[@]}" -gt 0
for dll in "${imported[@]}"; do
  check "$dll.dll is a system DLL" grep -qw -- "$dll" <<<"$system_dlls"
done

# The resources: the manifest (type 24, id 1) asks for common controls 6 and per-monitor DPI
# awareness, and the icon groups the windows load (id 2 the main window, id 1 the routing window) are there.
resources="$(x86_64-w64-mingw32-windres --input "$exe" --input-format coff --output-format rc 2>/dev/null || true)"
check "manifest resource" grep -q "Microsoft.Windows.Common-Controls" <<<"$resources"
check "manifest asks for per-monitor DPI awareness" grep -q "PerMonitorV2" <<<"$resources"
check "manifest runs the program with the caller's rights (it asks for more itself)" grep -q 'level=""asInvoker""' <<<"$resources"
# The dump names a resource type once, then each resource of that type.
group_icons="$(awk '/Type: /{section = /Type: group icon/} section && match($0, /Name: [0-9]+\./) {print substr($0, RSTART + 6, RLENGTH - 7)}' <<<"$resources")"
check "icon group 2" grep -qx 2 <<<"$group_icons"
check "icon group 1 (the routing window's)" grep -qx 1 <<<"$group_icons"

exit $((failures > 0))
