#!/usr/bin/env bash
# Checks that the Windows platform layer compiles for Windows: every src/platform/win32/*.cpp and
# every portable src/platform/*.cpp through MinGW-w64 (syntax and semantics only, nothing is
# linked). Installs the cross compiler when it is missing; stops at the first file that fails.
set -euo pipefail

cd "$(dirname "$0")/.."

compiler=x86_64-w64-mingw32-g++-posix
bash tools/setup-deps.sh g++-mingw-w64-x86-64-posix nlohmann-json3-dev

# nlohmann/json is header-only and lives in /usr/include, but putting all of /usr/include on the
# path would hand the cross compiler glibc's headers; a folder with just that one link avoids it.
json_include=$(mktemp -d)
trap 'rm -rf "$json_include"' EXIT
if [ ! -f /usr/include/nlohmann/json.hpp ]; then
  echo "nlohmann/json.hpp is missing: install nlohmann-json3-dev (tools/setup-deps.sh does)" >&2
  exit 1
fi
ln -s /usr/include/nlohmann "$json_include/nlohmann"

shopt -s nullglob
sources=(src/platform/win32/*.cpp src/platform/win32/*/*.cpp src/platform/*.cpp)
if [ "${#sources[@]}" -eq 0 ]; then
  echo "no platform sources found" >&2
  exit 1
fi

for source in "${sources[@]}"; do
  echo "$source"
  "$compiler" -std=c++23 -fsyntax-only -Wall -Wextra -I src -I "$json_include" "$source"
done
echo "all ${#sources[@]} platform sources compile for Windows"
