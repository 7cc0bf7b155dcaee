#!/usr/bin/env bash
# Sets up the toolchain, builds the module and runs the test suite.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh" release
py="$(bash "$here/scripts/bootstrap.sh")"
cd "$here"
exec "$py" -m pytest -q tests "$@"
