#!/usr/bin/env bash
# Installs the Debian packages the client and its tests need; does nothing when all are present.
# With arguments, installs those packages instead (other scripts use it for their own tools).
set -euo pipefail

if [ "$#" -gt 0 ]; then
  packages=("$@")
else
packages=(
  cmake ninja-build g++ pkg-config ccache lld
  nlohmann-json3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev
  libcurl4-openssl-dev libzip-dev openssl python3 curl
  v2ray chromium node-qrcode-generator iproute2 util-linux
  # The pages are measured and shown with Windows-like text metrics (Liberation's metrics match
  # Arial's) and colour emoji (flags and emoji in server names and toasts).
  fonts-liberation2 fonts-noto-color-emoji
)
# Node.js comes with the machine; Debian's is the fallback.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
