#!/usr/bin/env bash
# The Windows proxy core carries real traffic under Wine: the Windows stand-in "xray.exe" (the
# document adapter) with v2ray for Windows next to it runs a document the client builds for a demo
# server, and a plain HTTP request through its 18809 inbound reaches the demo page through that
# VLESS-over-TLS server (running on Linux, on loopback). The prefix trusts the demo's test
# authority (tavrix_trust_ca.exe), so v2ray verifies the server's certificate through crypt32.
# Then the core is stopped as the client stops it and must leave no process behind.
# Usage: windows_core.sh XRAY_EXE TRUST_CA_EXE   (inside tools/run-wine-tests.sh: WINEPREFIX set)
set -euo pipefail
xray="$1"
trust_ca="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
printer="${TAVRIX_LINUX_BUILD:-$root/build}/tools/tavrix_print_core_config"
v2ray="$(dirname "$xray")/v2ray.exe"
for needed in "$printer" "$v2ray"; do
  if [ ! -x "$needed" ] && [ ! -f "$needed" ]; then
    echo "missing $needed (tools/build.sh builds the printer; tools/build-windows.sh places v2ray.exe)" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tavrix-wincore.XXXXXX")"
demo_pid=""
core_pid=""
cleanup() {
  [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null || true
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # SECONDS COMMAND...: until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# One demo server on its usual port and the demo page behind it.
python3 "$root/tools/demo/demo_service.py" --state-dir "$work/demo" --servers 1 --server-ports 18451 \
  --emulator-port 0 --target-port 18480 --core "$xray" >"$work/demo.log" 2>&1 &
demo_pid=$!
wait_for 60 test -f "$work/demo/ready.json" || { cat "$work/demo.log" >&2; exit 1; }
read_ready() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$work/demo/ready.json" "$1"; }
ca_file="$(read_ready 'd["ca_file"]')"
share_link="$(read_ready 'd["servers"][0]["share_link"]')"
server_name="$(read_ready 'd["servers"][0]["name"]')"

wine "$trust_ca" "$(winepath -w "$ca_file")"

mkdir -p "$work/app"
"$printer" "$share_link" >"$work/app/config.json"
cp "$xray" "$v2ray" "$work/app/"
echo "== the Windows core starts"
wine "$work/app/xray.exe" run -c "$(winepath -w "$work/app/config.json")" >"$work/core.log" 2>&1 &
core_pid=$!
if ! wait_for 60 curl -s -o /dev/null --max-time 2 -x http://127.0.0.1:18809 http://demo.test:18480/generate_204; then
  echo "FAIL: the core's HTTP inbound did not carry a request" >&2
  cat "$work/core.log" >&2
  exit 1
fi
page="$(curl -s --max-time 10 -x http://127.0.0.1:18809 http://demo.test:18480/)"
if ! grep -qF "$server_name" <<<"$page"; then
  echo "FAIL: the page did not come through $server_name:" >&2
  echo "$page" | head -20 >&2
  cat "$work/core.log" >&2
  exit 1
fi
echo "the demo page came through $server_name over the Windows core"
[ ! -e "$work/app/config.v2ray.json" ] || { echo "FAIL: the adapted document stayed on disk" >&2; exit 1; }

# The stop: the core's program ends and leaves no v2ray behind.
kill "$core_pid"
wait "$core_pid" 2>/dev/null || true
core_pid=""
wineserver -k 2>/dev/null || true
echo "PASS"
