#!/usr/bin/env bash
# Runs every benchmark against its peers and prints one table of ratios: builds
# the module (release), installs the peers (pydantic-core, msgspec, pydantic;
# scripts/install_bench_deps.sh) and runs bench/run_all.py.
# Usage: scripts/bench.sh [run_all.py arguments: --rounds R, -v, names]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh" release
py="$(bash "$here/scripts/bootstrap.sh")"
site="$(bash "$here/scripts/install_bench_deps.sh")"
cd "$here"
VORN_BENCH_PREFIX="${site%/usr/lib/python3/dist-packages}" exec "$py" bench/run_all.py "$@"
