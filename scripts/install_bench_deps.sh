#!/usr/bin/env bash
# Installs the peers the benchmarks compare against (pydantic-core, msgspec and
# pydantic, with the Python packages they depend on) for the private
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

roots=(python3-pydantic-core python3-msgspec python3-pydantic)
# The packages with extension modules, whose builds must match the interpreter.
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

# The stamp records the roots, so a prefix made from an older list is fetched again.
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${roots[*]}" ]; then
  fetch >&2
  check_abi >&2
  PYTHONPATH="$site" "$py" -c "
import sys
import msgspec, pydantic, pydantic_core
for m in (msgspec, pydantic, pydantic_core):
    assert m.__file__.startswith('$site'), m.__file__
class Probe(pydantic.BaseModel):
    x: int
assert Probe(x=1).x == 1
print('install_bench_deps: pydantic-core', pydantic_core.__version__, '/ msgspec', msgspec.__version__,
      '/ pydantic', pydantic.VERSION, 'import under Python', sys.version.split()[0], file=sys.stderr)
"
  echo "${roots[*]}" >"$stamp"
fi
echo "$site"
