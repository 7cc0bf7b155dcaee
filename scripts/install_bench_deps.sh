#!/usr/bin/env bash
# Installs the validators bench/bench_typing.py compares against (pydantic-core
# and msgspec, with the Python packages they depend on) for the private
# CPython 3.14, from Debian's unstable binary packages, into a prefix of its
# own beside the toolchain: .toolchain/bench-prefix (or $VORN_BENCH_PREFIX).
# The tests never need them. Safe to run again: reuses what is there.
# Prints the directory to put on PYTHONPATH (the bench adds it by itself).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tc="${VORN_TOOLCHAIN_DIR:-$here/.toolchain}"
bprefix="${VORN_BENCH_PREFIX:-$tc/bench-prefix}"
site="$bprefix/usr/lib/python3/dist-packages"
stamp="$bprefix/.done"
# shellcheck source=debian_apt.sh
. "$here/scripts/debian_apt.sh"

roots=(python3-pydantic-core python3-msgspec)
modules=(pydantic_core msgspec)

py="$(bash "$here/scripts/bootstrap.sh")"

# The `python3-*` packages a package depends on (first choice of each
# alternative); the interpreter itself comes from the toolchain.
python_deps() {
  apt-cache "${DEBIAN_APT_OPTS[@]}" show --no-all-versions "$1" |
    awk -F': ' '$1 == "Depends" || $1 == "Pre-Depends" { print $2 }' |
    tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' |
    grep '^python3-' || true
}

# The roots and their Python dependencies, transitively.
closure() {
  local queue=("${roots[@]}") seen=" " p d
  while [ ${#queue[@]} -gt 0 ]; do
    p="${queue[0]}"
    queue=("${queue[@]:1}")
    case "$seen" in *" $p "*) continue ;; esac
    seen+="$p "
    echo "$p"
    for d in $(python_deps "$p"); do queue+=("$d"); done
  done
}

fetch() {
  debian_apt_setup "$tc/apt"
  local debs="$tc/bench-debs" all
  mapfile -t all < <(closure)
  echo "install_bench_deps: ${all[*]}" >&2
  rm -rf "$debs" "$bprefix"
  mkdir -p "$debs" "$bprefix"
  (cd "$debs" && apt-get "${DEBIAN_APT_OPTS[@]}" download "${all[@]}")
  for d in "$debs"/*.deb; do dpkg -x "$d" "$bprefix"; done
}

# Each extension module's ABI tags, and a clear failure when a package has
# no build for this interpreter.
check_abi() {
  local tag m found
  tag="$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')"
  for m in "${modules[@]}"; do
    found="$(find "$site/$m" -name '*.so' -printf '%f\n' 2>/dev/null | sort)"
    echo "install_bench_deps: $m extensions: $(echo "$found" | tr '\n' ' ')" >&2
    if ! grep -q "\.$tag\.so$" <<<"$found"; then
      echo "install_bench_deps: $m has no $tag build; available: ${found:-none}" >&2
      return 1
    fi
  done
}

if [ ! -f "$stamp" ]; then
  fetch >&2
  check_abi >&2
  PYTHONPATH="$site" "$py" -c "
import sys
import msgspec, pydantic_core
assert msgspec.__file__.startswith('$site') and pydantic_core.__file__.startswith('$site')
print('install_bench_deps: pydantic-core', pydantic_core.__version__, '/ msgspec', msgspec.__version__,
      'import under Python', sys.version.split()[0], file=sys.stderr)
"
  touch "$stamp"
fi
echo "$site"
