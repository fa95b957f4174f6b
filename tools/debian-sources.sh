# Sourced by the scripts that build Windows pieces from Debian's own source packages (needs $cache).
# fetch_source PACKAGE VERSION DEST unpacks the patched source tree of that exact version into DEST.

# apt with a private state: a sources list holding only deb-src entries for the same mirrors and
# suites as the system's own binary entries, its own lists and archive cache. The system's apt
# configuration is not changed.
apt_state="$cache/apt"
private_apt=(
  -o "Dir::Etc::SourceList=$apt_state/sources.list"
  -o "Dir::Etc::SourceParts=$apt_state/sources.list.d"
  -o "Dir::State::Lists=$apt_state/lists"
  -o "Dir::Cache=$apt_state/cache"
  -o "Debug::NoLocking=1"
)

write_private_sources() {
  mkdir -p "$apt_state/sources.list.d" "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
  : >"$apt_state/sources.list"
  local found=0 file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # deb822 stanzas: every "Types: deb" becomes "Types: deb-src"; other stanzas are dropped.
    awk 'BEGIN { RS=""; ORS="\n\n" } /(^|\n)Types:[ \t]*deb([ \t]|\n|$)/ { sub(/Types:[ \t]*deb/, "Types: deb-src"); print }' \
      "$file" >"$apt_state/sources.list.d/$(basename "$file")"
    [ -s "$apt_state/sources.list.d/$(basename "$file")" ] && found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[ \t]*deb[ \t]\+/deb-src /p' /etc/apt/sources.list >"$apt_state/sources.list"
    [ -s "$apt_state/sources.list" ] && found=1
  fi
  if [ "$found" -eq 0 ]; then
    echo "no Debian binary sources found in /etc/apt to derive source entries from" >&2
    exit 1
  fi
}

apt_lists_ready=0
fetch_source() {  # PACKAGE VERSION DEST: unpacked, patched source tree in DEST
  local package="$1" version="$2" dest="$3"
  if [ "$apt_lists_ready" -eq 0 ]; then
    write_private_sources
    echo "Fetching Debian source indexes (private apt state in $apt_state)" >&2
    apt-get "${private_apt[@]}" update -qq >&2
    apt_lists_ready=1
  fi
  local work
  work="$(mktemp -d "$cache/.fetch.XXXXXX")"
  (cd "$work" && apt-get "${private_apt[@]}" source -qq "$package=$version" >&2)
  local tree
  tree="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
  if [ -z "$tree" ]; then
    echo "apt-get source $package=$version produced no source tree" >&2
    exit 1
  fi
  rm -rf "$dest"
  mv "$tree" "$dest"
  rm -rf "$work"
}
