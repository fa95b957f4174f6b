#!/usr/bin/env bash
# Tavrix.exe under Wine, where no WebView2 runtime is installed: the program boots, writes its boot
# log, finds no runtime and tells the user so in an error box; once the box is closed (ui_probe
# reads it and presses OK, as the user would) it ends with exit code 0, leaving no process behind.
# A second start afterwards boots as the primary instance again, so the first one let its
# single-instance mutex go.
# Usage: boot_without_webview2.sh TAVRIX_EXE UI_PROBE_EXE (under tools/run-wine-tests.sh, which
# sets WINEPREFIX and gives Wine a display).
set -uo pipefail
exe="$1"
probe="$2"
caption="Tavrix VPN - Ошибка запуска"
expected_text=$'Для работы приложения требуется Microsoft Edge WebView2 Runtime.\nПожалуйста, установите WebView2 с официального сайта Microsoft.'
: "${WINEPREFIX:?run through tools/run-wine-tests.sh}"

app_dir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/TavrixVPN"
log="$app_dir/boot_debug.log"
failures=0
check() {  # DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has_line() { grep -qF -- "$1" "$log"; }
count_lines() { grep -cF -- "$1" "$log"; }

rm -rf "$app_dir"
# start ARGS...: runs the program, waits for its error box, reads and presses it, and waits for
# the program to end; sets $code (the program's exit code) and $box (what the probe saw).
start() {
  timeout 120 wine "$exe" "$@" >/dev/null 2>&1 &
  local program=$!
  box="$(wine "$probe" press-message-box "$caption" 60000 2>/dev/null | tr -d '\r')"
  wait "$program"
  code=$?
}

start --minimized
check "the first start ends with exit code 0 (got $code)" test "$code" -eq 0
check "the error box says the runtime is needed" test "$box" = "text: $expected_text"$'\nok button: yes'
check "the boot log exists" test -f "$log"
check "the boot banner names the version and the arguments" \
  grep -qE '=== Tavrix VPN v[0-9.]+ Boot \(PID: [0-9]+, Args: \[.*Tavrix\.exe --minimized\]\) ===' "$log"
check "the primary instance took the mutex" has_line "Boot: Acquired primary single-instance mutex."
check "the soft memory limit was taken" bash -c "! grep -qF 'Boot: no soft memory limit' '$log'"
check "the first creation failed and was retried" \
  has_line "WARN: Initial WebView2 creation failed. Purging stale webview_data and retrying..."
check "the retry failed too" has_line "FATAL: WebView2 runtime unavailable or creation failed after purge."
check "the boot log has the box with its text and style" has_line \
  'Boot: message box "Tavrix VPN - Ошибка запуска" (style 0x10): Для работы приложения требуется Microsoft Edge WebView2 Runtime. Пожалуйста, установите WebView2 с официального сайта Microsoft.'
check "the box was closed with OK before the program ended" has_line "Boot: message box closed (button 1)"
check "the view was never reported created" bash -c "! grep -qF 'Boot: WebView2 initialized successfully.' '$log'"
# The wineserver of the prefix ends once its last process has: nothing of the program stayed behind.
check "no process of the program is left running" timeout 60 wineserver -w

start
check "a second start ends with exit code 0 too (got $code)" test "$code" -eq 0
check "the second start became the primary instance again" \
  test "$(count_lines 'Boot: Acquired primary single-instance mutex.')" -eq 2

if [ "$failures" -gt 0 ]; then
  echo "--- boot log ---"
  cat "$log" 2>/dev/null
  exit 1
fi
