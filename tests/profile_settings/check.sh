#!/usr/bin/env bash
# The production profile's service settings are build settings: values given to CMake reach the
# compiled profile, the defaults stay where nothing is given, and a malformed value stops the
# configuration with a message naming the setting.
# Usage: check.sh C++_COMPILER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
compiler="${1:-c++}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavrix-profile-settings.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

expect_line() {  # OUTPUT LINE
  if ! grep -qxF -- "$2" <<<"$1"; then
    echo "FAIL: the compiled profile lacks '$2'" >&2
    failures=$((failures + 1))
  fi
}

build_and_print() {  # BUILD_DIR [cmake -D arguments...]: the profile's lines
  local dir="$1"
  shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" "$@" >"$dir.log" 2>&1 || {
    cat "$dir.log" >&2
    return 1
  }
  cmake --build "$dir" >>"$dir.log" 2>&1 || {
    cat "$dir.log" >&2
    return 1
  }
  "$dir/print_profile"
}

# A deployer's values.
deployed="$(build_and_print "$work/deployed" \
  -DTAVRIX_SERVICE_HOST=front.deploy.example.net \
  -DTAVRIX_SERVICE_FALLBACK_IP=192.0.2.77 \
  "-DTAVRIX_NODE_ADDRESSES=10.1.1.1;10.2.2.2;10.3.3.3" \
  -DTAVRIX_DOWNLOAD_PAGE_URL=https://get.deploy.example.net/client)"
expect_line "$deployed" "serviceHost=front.deploy.example.net"
expect_line "$deployed" "serviceFallbackIP=192.0.2.77"
expect_line "$deployed" "kyravel.address=10.1.1.1"
expect_line "$deployed" "dramon.address=10.2.2.2"
expect_line "$deployed" "velcor.address=10.3.3.3"
expect_line "$deployed" "downloadPageUrl=https://get.deploy.example.net/client"
# What was not given keeps today's value.
expect_line "$deployed" "serviceDomain=tavrixvpn.com"
expect_line "$deployed" "kyravel.hostName=kyravel.tavrixvpn.com"

# A list of the wrong length, or a value with a quote in it, is refused by name.
refused() {  # MESSAGE_PART [cmake -D arguments...]
  local part="$1"
  shift
  local dir="$work/refused.$RANDOM"
  if cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" "$@" >"$dir.log" 2>&1; then
    echo "FAIL: the configuration accepted $*" >&2
    failures=$((failures + 1))
  elif ! grep -qF -- "$part" "$dir.log"; then
    echo "FAIL: the refusal of $* does not say '$part':" >&2
    cat "$dir.log" >&2
    failures=$((failures + 1))
  fi
}
refused "TAVRIX_NODE_HOSTS needs 3 entries" "-DTAVRIX_NODE_HOSTS=a.example.net;b.example.net"
refused "TAVRIX_SERVICE_HOST: 'a\"b'" '-DTAVRIX_SERVICE_HOST=a"b'

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "production settings reach the compiled profile"
