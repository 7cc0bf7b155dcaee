#!/usr/bin/env bash
# Sets up the toolchain, builds the module and runs the test suite, spread
# over the cores (VORN_TEST_JOBS sets the number of workers; 0 runs the tests
# in this process).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh" release
py="$(bash "$here/scripts/bootstrap.sh")"
cd "$here"
exec "$py" -m pytest -q -n "${VORN_TEST_JOBS:-auto}" tests "$@"
