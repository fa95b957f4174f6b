#!/usr/bin/env bash
# Service requests on Windows survive unreachable revocation servers: a loopback HTTPS server whose
# certificate (from a test authority the prefix trusts) names a revocation list nobody serves is
# fetched through the client's HTTP layer (libcurl with Schannel). Strict revocation checking
# would fail it with CRYPT_E_NO_REVOCATION_CHECK / CRYPT_E_REVOCATION_OFFLINE.
# Usage: schannel_revocation.sh HTTPS_FETCH_EXE TRUST_CA_EXE   (inside tools/run-wine-tests.sh)
set -euo pipefail
fetch="$1"
trust_ca="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavrix-revocation.XXXXXX")"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# A test authority and a server certificate for "revocation.test" whose revocation list and
# issuer address point at a loopback port nothing listens on.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tavrix revocation test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=revocation.test" -keyout server.key -out server.csr 2>/dev/null
cat >server.ext <<'EXT'
subjectAltName=DNS:revocation.test
extendedKeyUsage=serverAuth
crlDistributionPoints=URI:http://127.0.0.1:9/ca.crl
authorityInfoAccess=OCSP;URI:http://127.0.0.1:9/ocsp
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
  -out server.pem 2>/dev/null

mkdir www && echo "revocation test page" >www/index.html
python3 - "$work" <<'PY' &
import http.server, ssl, sys, os
os.chdir(os.path.join(sys.argv[1], "www"))
server = http.server.HTTPServer(("127.0.0.1", 18443), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(sys.argv[1], "server.pem"), os.path.join(sys.argv[1], "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
server_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --cacert ca.pem --resolve revocation.test:18443:127.0.0.1 https://revocation.test:18443/ && break
  sleep 0.1
done

wine "$trust_ca" "$(winepath -w "$work/ca.pem")"
# The name is not looked up: the request connects to loopback and verifies "revocation.test".
output="$(wine "$fetch" https://revocation.test:18443/ 127.0.0.1 2>&1)" || {
  echo "FAIL: the request failed: $output" >&2
  exit 1
}
grep -q "revocation test page" <<<"$output" || { echo "FAIL: unexpected answer: $output" >&2; exit 1; }
echo "PASS: $output" | head -2
