#!/usr/bin/env bash
# Installs a private CPython 3.14 (release and debug builds, headers, pytest,
# hypothesis) into .toolchain/ (or $VORN_TOOLCHAIN_DIR) from Debian's unstable
# binary packages, without touching the system's apt state. The packages come
# from the Debian mirror the system's own apt sources name. Safe to run again:
# reuses what is there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tc="${VORN_TOOLCHAIN_DIR:-$here/.toolchain}"
prefix="$tc/prefix"
stamp="$tc/.done"
want_dbg="${VORN_WITH_DEBUG_PY:-1}"

need_sys() {
  local missing=()
  command -v patchelf >/dev/null || missing+=(patchelf)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] || missing+=(debian-archive-keyring)
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

pkgs=(libc6 libgcc-s1 libstdc++6 libpython3.14-minimal libpython3.14-stdlib
  python3.14-minimal python3.14 libpython3.14 libpython3.14-dev python3.14-dev
  libssl3t64 libexpat1 zlib1g libffi8 libsqlite3-0 libbz2-1.0 liblzma5 libzstd1
  libncursesw6 libtinfo6 libreadline8t64 libuuid1 libdb5.3t64
  python3-pytest python3-pluggy python3-iniconfig python3-packaging
  python3-pygments python3-hypothesis python3-attr python3-sortedcontainers)
dbg_pkgs=(python3.14-dbg libpython3.14-dbg)

# The URI of the Debian archive in a set of deb822 source files: the first
# URI of an enabled `deb` entry whose path ends in /debian (not the
# debian-security one).
mirror_from_deb822() {
  awk '
    function flush(   n, i, u, x) {
      if (!found && uris != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^[ \t]*no/) {
        n = split(uris, u, /[ \t]+/)
        for (i = 1; i <= n; i++) {
          x = u[i]
          sub(/\/+$/, "", x)
          if (x ~ /\/debian$/) { print x; found = 1; break }
        }
      }
      uris = ""; types = ""; enabled = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]*#/ { next }
    { low = tolower($0) }
    low ~ /^types:/ { types = substr(low, 7) }
    low ~ /^uris:/ { uris = substr($0, 6) }
    low ~ /^enabled:/ { enabled = substr(low, 9) }
    END { flush() }
  ' "$@"
}

# The URI of the first one-line `deb` entry, preferring a path ending in /debian.
mirror_from_one_line() {
  awk '
    $1 == "deb" {
      sub(/\[[^]]*\]/, "")
      x = $2
      sub(/\/+$/, "", x)
      if (x ~ /\/debian$/) { print x; done = 1; exit }
      if (first == "") first = x
    }
    END { if (!done && first != "") print first }
  ' "$1"
}

# The Debian mirror of this system's apt sources.
debian_mirror() {
  local found="" f
  local deb822=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && deb822+=("$f")
  done
  [ ${#deb822[@]} -gt 0 ] && found="$(mirror_from_deb822 "${deb822[@]}")"
  [ -z "$found" ] && [ -f /etc/apt/sources.list ] && found="$(mirror_from_one_line /etc/apt/sources.list)"
  if [ -z "$found" ]; then
    echo "bootstrap: no Debian mirror in the system's apt sources (a URIs: line ending in /debian in" \
      "/etc/apt/sources.list.d/*.sources, or a deb line in /etc/apt/sources.list)" >&2
    return 1
  fi
  echo "$found"
}

fetch() {
  local apt_dir="$tc/apt"
  local mirror
  mirror="$(debian_mirror)"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$tc/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" >"$apt_dir/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o Dir::State::status=/dev/null -o APT::Sandbox::User=root -qq)
  apt-get "${opts[@]}" update
  local all=("${pkgs[@]}")
  [ "$want_dbg" = 1 ] && all+=("${dbg_pkgs[@]}")
  (cd "$tc/debs" && apt-get "${opts[@]}" download "${all[@]}")
  rm -rf "$prefix"
  mkdir -p "$prefix"
  for d in "$tc"/debs/*.deb; do dpkg -x "$d" "$prefix"; done
  local lib='$ORIGIN/../lib/x86_64-linux-gnu'
  for exe in python3.14 python3.14d; do
    local p="$prefix/usr/bin/$exe"
    [ -f "$p" ] || continue
    patchelf --force-rpath --set-rpath "$lib" "$p"
    patchelf --set-interpreter "$prefix/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" "$p"
  done
}

if [ ! -f "$stamp" ] || { [ "$want_dbg" = 1 ] && [ ! -x "$prefix/usr/bin/python3.14d" ]; }; then
  need_sys
  fetch
  "$prefix/usr/bin/python3.14" -c "import ssl, sqlite3, ctypes, sys; assert sys.version_info[:2] == (3, 14)"
  "$prefix/usr/bin/python3.14" -m pytest --version >/dev/null
  touch "$stamp"
fi
echo "$prefix/usr/bin/python3.14"
