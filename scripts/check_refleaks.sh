#!/usr/bin/env bash
# Builds the module against the debug interpreter (python3.14d) and runs the
# test suite with the reference-leak hunt (tests/_refleak.py): each test file's
# tests run again after warm-up runs, and the run fails when the total
# reference count or the allocated blocks keep growing.
# Usage: scripts/check_refleaks.sh [pytest arguments: test files, -k, -v, --refleak-runs=3:5 ...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh" debugpy
py="$(bash "$here/scripts/bootstrap.sh")d"
pkg="$here/build/debugpy/pkg"

# A module compiled against the release headers would load but keep the
# interpreter's reference total blind to its own increfs and decrefs.
# grep -c reads all of nm's output (grep -q may close the pipe early, and
# pipefail would then fail the test on nm's broken pipe).
if [ "$(nm -D --undefined-only "$pkg"/vorn_core/_native.*.so | grep -c _Py_INCREF_IncRefTotal)" = 0 ]; then
  echo "check_refleaks: the debugpy module was not compiled with Py_DEBUG" >&2
  exit 2
fi

export VORN_CORE_PATH="$pkg"
cd "$here"
# --capture=sys: the debug interpreter's fatal errors (a negative reference
# count, a damaged memory block) go to file descriptor 2 just before it aborts.
exec "$py" -m pytest -q --capture=sys --refleak "$@"
