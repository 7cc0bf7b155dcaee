#!/usr/bin/env bash
# Installs a private CPython 3.14 (release and debug builds, headers, pytest,
# pytest-xdist, hypothesis, and pip with the scikit-build-core build backend
# for `pip install .`) into .toolchain/ (or $VORN_TOOLCHAIN_DIR) from
# Debian's unstable binary packages, without touching the system's apt state.
# The packages come from the Debian mirror the system's own apt sources name.
# Safe to run again: reuses what is there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tc="${VORN_TOOLCHAIN_DIR:-$here/.toolchain}"
prefix="$tc/prefix"
stamp="$tc/.done"
want_dbg="${VORN_WITH_DEBUG_PY:-1}"
# shellcheck source=debian_apt.sh
. "$here/scripts/debian_apt.sh"

need_sys() {
  local missing=()
  command -v patchelf >/dev/null || missing+=(patchelf)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v ccache >/dev/null || missing+=(ccache)
  [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] || missing+=(debian-archive-keyring)
  if [ ${#missing[@]} -gt 0 ]; then
    system_apt_get update -qq
    DEBIAN_FRONTEND=noninteractive system_apt_get install -y -qq "${missing[@]}" >/dev/null
  fi
}

pkgs=(libc6 libgcc-s1 libstdc++6 libpython3.14-minimal libpython3.14-stdlib
  python3.14-minimal python3.14 libpython3.14 libpython3.14-dev python3.14-dev
  libssl3t64 libexpat1 zlib1g libffi8 libsqlite3-0 libbz2-1.0 liblzma5 libzstd1
  libncursesw6 libtinfo6 libreadline8t64 libuuid1 libdb5.3t64
  python3-pytest python3-pluggy python3-iniconfig python3-packaging
  python3-pygments python3-hypothesis python3-attr python3-sortedcontainers
  python3-pytest-xdist python3-execnet
  python3-pip python3-wheel python3-scikit-build-core python3-pathspec python3-pyproject-metadata)
dbg_pkgs=(python3.14-dbg libpython3.14-dbg)

fetch() {
  debian_apt_setup "$tc/apt"
  mkdir -p "$tc/debs"
  local all=("${pkgs[@]}")
  [ "$want_dbg" = 1 ] && all+=("${dbg_pkgs[@]}")
  (cd "$tc/debs" && apt-get "${DEBIAN_APT_OPTS[@]}" download "${all[@]}")
  rm -rf "$prefix"
  mkdir -p "$prefix"
  # Unpacking is decompression bound: one package per core.
  printf '%s\0' "$tc"/debs/*.deb | xargs -0 -P "$(nproc)" -I{} dpkg -x {} "$prefix"
  local lib='$ORIGIN/../lib/x86_64-linux-gnu'
  for exe in python3.14 python3.14d; do
    local p="$prefix/usr/bin/$exe"
    [ -f "$p" ] || continue
    patchelf --force-rpath --set-rpath "$lib" "$p"
    patchelf --set-interpreter "$prefix/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" "$p"
  done
}

# The stamp records the package list, so a toolchain made from an older list
# is fetched again.
want_stamp="${pkgs[*]}"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want_stamp" ] ||
   { [ "$want_dbg" = 1 ] && [ ! -x "$prefix/usr/bin/python3.14d" ]; }; then
  need_sys
  fetch
  "$prefix/usr/bin/python3.14" -c "import ssl, sqlite3, ctypes, sys; assert sys.version_info[:2] == (3, 14)"
  "$prefix/usr/bin/python3.14" -m pytest --version >/dev/null
  "$prefix/usr/bin/python3.14" -c "import xdist, pip, scikit_build_core.build"
  echo "$want_stamp" >"$stamp"
fi
# The packages come without their bytecode (their installation scripts would
# compile it). Without it, a process that may not write bytecode
# (PYTHONDONTWRITEBYTECODE) compiles the standard library, pytest and
# hypothesis from source on every start: seconds for each test worker, most of
# a debug interpreter's start. The release and debug interpreters share it.
# Adding bytecode is safe while other processes use the toolchain.
if [ ! -f "$tc/.bytecode" ] || [ "$tc/.bytecode" -ot "$stamp" ]; then
  "$prefix/usr/bin/python3.14" -m compileall -q -j 0 \
    "$prefix/usr/lib/python3.14" "$prefix/usr/lib/python3/dist-packages" >/dev/null
  touch "$tc/.bytecode"
fi
echo "$prefix/usr/bin/python3.14"
