#!/bin/sh
# Runs a test program in a network namespace of its own, where only loopback exists: tests that
# listen on the product's fixed ports (the core's 18808-18810, the demo's) run side by side, and no
# test reaches outside this machine. ctest starts every test through this script.
# Usage: own_network.sh PROGRAM [ARGUMENTS...]
set -eu
if [ "${TAVRIX_OWN_NETWORK:-}" != 1 ]; then
  export TAVRIX_OWN_NETWORK=1
  # As root a plain network namespace; otherwise a user namespace maps the caller to root in it.
  if [ "$(id -u)" -eq 0 ]; then exec unshare --net "$0" "$@"; fi
  exec unshare --net --map-root-user "$0" "$@"
fi
unset TAVRIX_OWN_NETWORK
ip link set lo up
exec "$@"
