#!/usr/bin/env bash
# Installs what is missing, builds the client and runs it on the simulated Windows host.
# Unless TAVRIX_DEMO=0, the offline demo (tools/demo/demo_service.py) runs beside it: the service
# on 127.0.0.1:18443 with a demo key, VPN servers on loopback and a page only they can reach. It
# stops when the client ends.
#   TAVRIX_DEMO_PORT            the service's port (18443)
#   TAVRIX_DEMO_SERVER_PORTS    the VPN servers' ports (18451,18452,18453)
#   TAVRIX_DEMO_TARGET_PORT     the demo page's port (18480), which also answers the connectivity
#                               checks of the local build (src/profile/profile_local.cpp names port
#                               18480): moved, the checks fail while connected
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/setup-deps.sh"
"$root/tools/build.sh" "$root/build" -DTAVRIX_PROFILE=local
export TAVRIX_SIM_ROOT="${TAVRIX_SIM_ROOT:-$HOME/.tavrix-sim}"

demo_pid=""
stop_demo() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  demo_pid=""
}
trap stop_demo EXIT
trap 'exit 130' INT TERM

ready_value() {  # ready_value FILE EXPRESSION: a value of the demo's ready file
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1], encoding="utf-8")); print(eval(sys.argv[2]))' "$1" "$2"
}

if [ "${TAVRIX_DEMO:-1}" != "0" ]; then
  demo_dir="$TAVRIX_SIM_ROOT/demo-service"
  mkdir -p "$demo_dir"
  rm -f "$demo_dir/ready.json"
  # Its own session: Ctrl+C reaches the client, and the demo stops after it, from the trap above.
  setsid python3 "$root/tools/demo/demo_service.py" --state-dir "$demo_dir" \
    --emulator-port "${TAVRIX_DEMO_PORT:-18443}" \
    --server-ports "${TAVRIX_DEMO_SERVER_PORTS:-18451,18452,18453}" \
    --target-port "${TAVRIX_DEMO_TARGET_PORT:-18480}" \
    --core "$root/build/tools/xray.exe" >"$demo_dir/demo_service.log" 2>&1 </dev/null &
  demo_pid=$!
  for _ in $(seq 1 600); do
    [ -f "$demo_dir/ready.json" ] && break
    if ! kill -0 "$demo_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -f "$demo_dir/ready.json" ]; then
    echo "The demo service did not come up (TAVRIX_DEMO=0 runs the client without it):" >&2
    tail -n 20 "$demo_dir/demo_service.log" >&2
    exit 1
  fi
  ready="$demo_dir/ready.json"
  TAVRIX_SERVICE_PORT="$(ready_value "$ready" 'r["emulator_port"]')"
  TAVRIX_SERVICE_CA="$(ready_value "$ready" 'r["ca_file"]')"
  # The core is a Go program: it trusts the demo's authority through SSL_CERT_FILE.
  SSL_CERT_FILE="$TAVRIX_SERVICE_CA"
  export TAVRIX_SERVICE_PORT TAVRIX_SERVICE_CA SSL_CERT_FILE
  cat <<EOF
--- offline demo (state and logs in $demo_dir) ---
  key to enter:   $(ready_value "$ready" 'r["key"]')
  servers:        $(ready_value "$ready" '", ".join("%s (%s, 127.0.0.1:%d)" % (s["name"], s["server_name"], s["port"]) for s in r["servers"])')
  once connected: curl -x http://127.0.0.1:18809 $(ready_value "$ready" 'r["target_url"]')
                  (the page names the server that carried it; only the demo servers know demo.test)
EOF
fi

status=0
"$root/build/src/tavrix" "$@" || status=$?
appdir="$(find "$TAVRIX_SIM_ROOT/Users" -maxdepth 4 -type d -name TavrixVPN 2>/dev/null | head -n 1)"
if [ -n "$appdir" ] && [ -f "$appdir/boot_debug.log" ]; then
  echo "--- last lines of $appdir/boot_debug.log ---"
  tail -n 20 "$appdir/boot_debug.log"
fi
echo "tavrix exited with code $status"
exit "$status"
