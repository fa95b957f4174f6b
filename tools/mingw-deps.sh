#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build from Debian's own source packages, once:
# libcurl (Schannel TLS, so no OpenSSL on Windows) and libzip (on Debian's MinGW zlib), both static.
# Each library is built from the same source version as its Linux package on this machine and kept
# in a cache outside the checkout ($TAVRIX_MINGW_CACHE, default ~/.cache/tavrix-mingw), keyed by
# that version, so later runs and fresh clones reuse it without touching the network.
# Prints the install prefixes, one per line.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${TAVRIX_MINGW_CACHE:-$HOME/.cache/tavrix-mingw}"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs="$(nproc)"

# The packages these steps run on: the cross compiler, Debian's MinGW zlib, dpkg-source (unpacks
# source packages) and the Linux -dev packages whose source versions pick what is built.
bash "$root/tools/setup-deps.sh" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev cmake ninja-build \
  libcurl4-openssl-dev libzip-dev >&2

source_version() {  # the source package version a binary package was built from
  dpkg-query -W -f='${source:Version}' "$1"
}

# fetch_source PACKAGE VERSION DEST through apt with a private state (tools/debian-sources.sh).
source "$root/tools/debian-sources.sh"

cross_cmake() {  # SOURCE BUILD PREFIX [cmake arguments...]
  local source="$1" build="$2" prefix="$3"
  shift 3
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DTAVRIX_MINGW_PREFIXES="$prefix" "$@" >&2
  cmake --build "$build" -j "$jobs" >&2
  cmake --install "$build" >&2
}

# build_library NAME DEB_PACKAGE CONFIGURE_FUNCTION: the prefix of NAME for the source version of
# DEB_PACKAGE, built when it is not in the cache yet.
build_library() {
  local name="$1" package="$2" configure="$3"
  local version
  version="$(source_version "$package")"
  local prefix="$cache/$name/$version"
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return
  fi
  echo "Building $name $version for Windows from Debian's source package" >&2
  mkdir -p "$cache/$name"
  local work="$cache/$name/.work-$version"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  fetch_source "$name" "$version" "$work/source"
  "$configure" "$work/source" "$work/build" "$prefix"
  rm -rf "$work"
  touch "$prefix/.complete"
  echo "$prefix"
}

configure_curl() {
  # HTTP(S) only, Schannel for TLS, the system's certificate store; nothing curl would load at run
  # time (no IDN, PSL, SSH, HTTP/2 or compression libraries).
  cross_cmake "$1" "$2" "$3" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATIC_CRT=OFF -DENABLE_UNICODE=ON
}

configure_libzip() {
  # Deflate through Debian's MinGW zlib; no encryption back ends or other compressors.
  cross_cmake "$1" "$2" "$3" -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

mkdir -p "$cache"
# One build at a time per cache: a second run waits, then finds the libraries built.
exec 9>"$cache/.lock"
flock 9
build_library curl libcurl4-openssl-dev configure_curl
build_library libzip libzip-dev configure_libzip
