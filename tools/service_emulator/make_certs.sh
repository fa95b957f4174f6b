#!/usr/bin/env bash
# Makes the service emulator's test certificates in a folder (default: the simulated host's
# service-emulator folder, which the local build trusts):
#   ca.pem / ca.key          a test certificate authority (trusted only by the local build)
#   server.pem / server.key  the service's names, signed by that authority
#   wrong.pem / wrong.key    a certificate for another name only, signed by the same authority
# Idempotent: certificates that exist, are valid for another day and carry the wanted names
# are kept. Keys are made here, never committed.
#
# Usage: make_certs.sh [FOLDER] [NAME...]      (names default to the local build's service names)
#        make_certs.sh FOLDER --add NAME...     the service's names and these (e.g. VPN servers'
#                                               names that share the authority)
set -euo pipefail

default_root="${TAVRIX_SIM_ROOT:-${HOME:-/tmp}/.tavrix-sim}"
dir="${1:-$default_root/service-emulator}"
shift || true
# Every HTTPS name the local build uses lives under one of these.
service_names=(tavrix.test '*.tavrix.test' tavrix-alt.test '*.tavrix-alt.test' echo.test '*.echo.test' probe.test '*.probe.test')
add=false
if [ "${1:-}" = "--add" ]; then
  add=true
  shift
fi
names=("$@")
if [ "${#names[@]}" -eq 0 ] || $add; then
  names=("${service_names[@]}" "${names[@]}")
fi
wrong_name="wrong-name.test"

mkdir -p "$dir"
chmod 700 "$dir"
exec 9>"$dir/.lock"
flock 9

wanted="$(printf '%s\n' "${names[@]}")"
fresh() {  # fresh FILE: exists and stays valid for at least one more day
  [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend 86400 >/dev/null 2>&1
}
if fresh "$dir/ca.pem" && fresh "$dir/server.pem" && fresh "$dir/wrong.pem" \
   && [ -s "$dir/ca.key" ] && [ -s "$dir/server.key" ] && [ -s "$dir/wrong.key" ] \
   && [ "$(cat "$dir/names.txt" 2>/dev/null)" = "$wanted" ]; then
  exit 0
fi

work="$(mktemp -d "$dir/.make.XXXXXX")"
trap 'rm -rf "$work"' EXIT
umask 077

openssl ecparam -name prime256v1 -genkey -noout -out "$work/ca.key"
openssl req -x509 -new -key "$work/ca.key" -sha256 -days 3650 -subj "/CN=Tavrix local test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$work/ca.pem" 2>/dev/null

issue() {  # issue BASENAME NAME...: a server certificate for the names, signed by the test CA
  local base="$1"; shift
  local san=""
  for n in "$@"; do san="${san:+$san,}DNS:$n"; done
  openssl ecparam -name prime256v1 -genkey -noout -out "$work/$base.key"
  openssl req -new -key "$work/$base.key" -subj "/CN=$1" -out "$work/$base.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=$san" > "$work/$base.ext"
  openssl x509 -req -in "$work/$base.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -sha256 -days 825 -extfile "$work/$base.ext" -out "$work/$base.pem" 2>/dev/null
}
issue server "${names[@]}"
issue wrong "$wrong_name"

printf '%s\n' "${names[@]}" > "$work/names.txt"
for f in ca.key server.key wrong.key ca.pem server.pem wrong.pem names.txt; do
  mv -f "$work/$f" "$dir/$f"
done
chmod 644 "$dir/ca.pem" "$dir/server.pem" "$dir/wrong.pem"
