#!/usr/bin/env bash
# Builds the proxy core the Windows tests run, v2ray for windows/amd64, from Debian's own v2ray
# source package (the same source version as the v2ray package on this machine) with Debian's Go,
# once, and keeps it in the cache of the Windows libraries ($TAVRIX_MINGW_CACHE, default
# ~/.cache/tavrix-mingw), one folder per source version. Prints the path of v2ray.exe.
#
# The build follows the package's own (dh-golang): the Go sources of its Build-Depends come from
# Debian's golang-*-dev packages in /usr/share/gocode (GOPATH mode, no module downloads:
# GO111MODULE=off, GOPROXY=off), the protobuf code is regenerated with Debian's protoc as
# debian/rules does, and the linker flags are the package's. Debian's golang-golang-x-sys-dev
# leaves out the Windows half of golang.org/x/sys, so that one package comes from its Debian
# source package instead (same version as the installed -dev package).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${TAVRIX_MINGW_CACHE:-$HOME/.cache/tavrix-mingw}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

bash "$root/tools/setup-deps.sh" v2ray dpkg-dev golang-any dh-golang protobuf-compiler golang-goprotobuf-dev \
  golang-google-protobuf-dev golang-golang-x-sys-dev >&2
source "$root/tools/debian-sources.sh"

source_of() {  # the source package name and version a binary package was built from
  dpkg-query -W -f='${source:Package} ${source:Version}' "$1"
}

# The first alternative of every Build-Depends entry of an unpacked source tree, without versions.
build_depends() {
  sed -n '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/p' "$1/debian/control" | sed '1s/^Build-Depends://; $d' |
    tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/\[.*\]//; s/<.*>//; s/[[:space:]]//g' | grep -v '^$' |
    grep -v '^debhelper-compat$'
}

build_v2ray() {  # WORK OUT_DIR V2RAY_SOURCE_PACKAGE V2RAY_VERSION XSYS_SOURCE_PACKAGE XSYS_VERSION
  local work="$1" out="$2"
  fetch_source "$3" "$4" "$work/v2ray"
  fetch_source "$5" "$6" "$work/x-sys"
  # Everything the package builds with, installed by name.
  mapfile -t depends < <(build_depends "$work/v2ray")
  bash "$root/tools/setup-deps.sh" "${depends[@]}" >&2

  local gopath="$work/gopath"
  mkdir -p "$gopath/src/v2ray.com" "$gopath/src/golang.org/x"
  mv "$work/v2ray" "$gopath/src/v2ray.com/core"
  mv "$work/x-sys" "$gopath/src/golang.org/x/sys"
  rm -rf "$gopath/src/v2ray.com/core/debian" "$gopath/src/golang.org/x/sys/debian"
  # debian/rules: the generated protobuf code is made again with Debian's own generator.
  (cd "$gopath/src" && find v2ray.com/core -type f -name '*.pb.go' -delete &&
    find v2ray.com/core -name '*.proto' -exec protoc -I./v2ray.com/core --go_out=plugins=grpc:. {} \;)
  local upstream="${4%%+*}"
  mkdir -p "$out"
  (cd "$gopath/src/v2ray.com/core" &&
    env GOPATH="$gopath:/usr/share/gocode" GO111MODULE=off GOPROXY=off GOFLAGS= GOCACHE="$work/gocache" \
      GOOS=windows GOARCH=amd64 CGO_ENABLED=0 \
      go build -p "$jobs" -trimpath -o "$out/v2ray.exe" \
      -ldflags "-s -w -buildid= -X v2ray.com/core.codename=user -X v2ray.com/core.version=$upstream" ./main >&2)
}

read -r v2ray_source v2ray_version <<<"$(source_of v2ray)"
read -r xsys_source xsys_version <<<"$(source_of golang-golang-x-sys-dev)"
out="$cache/v2ray/$v2ray_version"

mkdir -p "$cache"
exec 9>"$cache/.lock"  # one build at a time per cache, shared with tools/mingw-deps.sh
flock 9
if [ ! -f "$out/.complete" ]; then
  echo "Building v2ray $v2ray_version for Windows from Debian's source package (golang.org/x/sys $xsys_version)" >&2
  started=$(date +%s)
  work="$cache/v2ray/.work-$v2ray_version"
  rm -rf "$work" "$out"
  mkdir -p "$work"
  build_v2ray "$work" "$out" "$v2ray_source" "$v2ray_version" "$xsys_source" "$xsys_version"
  rm -rf "$work"
  echo "golang.org/x/sys $xsys_version" >"$out/.complete"
  echo "v2ray for Windows built in $(($(date +%s) - started)) s" >&2
fi
echo "$out/v2ray.exe"
