#!/usr/bin/env bash
# Sets up the toolchain, builds the module and runs the example tour.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh" release
py="$(bash "$here/scripts/bootstrap.sh")"
cd "$here"
exec "$py" examples/tour.py
