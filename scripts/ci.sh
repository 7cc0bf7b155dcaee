#!/usr/bin/env bash
# The CI checks, in order: the three builds, the layer check of the include
# lines and of the file names in comments (scripts/check_layers.py),
# `pip install .` into a fresh virtual environment, the normal suite, the
# sanitizer suite, the reference-leak hunt. Each phase prints its time. Every
# check runs even when an earlier one failed; the exit status is non-zero
# when any of them failed.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export CI=true  # build with -Werror
# The test modules' compiled (assertion-rewritten) form is kept beside them, so
# each later process of the run (every test worker, each leak-hunt process)
# loads it instead of compiling the suite again.
unset PYTHONDONTWRITEBYTECODE

failed=()
run() {
  local name="$1"
  shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start))s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start))s)"
    failed+=("$name")
  fi
}

build_all() {
  local kind start
  bash "$here/scripts/bootstrap.sh" >/dev/null || return
  echo "toolchain: $((SECONDS - begin))s"
  for kind in release sanitize debugpy; do
    start=$SECONDS
    bash "$here/scripts/build.sh" "$kind" || return
    echo "$kind build: $((SECONDS - start))s"
  done
}

check_layers() {
  local py
  py="$(bash "$here/scripts/bootstrap.sh")" && "$py" "$here/scripts/check_layers.py"
}

begin=$SECONDS
# Each check's own build step then finds its configuration up to date.
run "toolchain and builds" build_all
run "layer check" check_layers
# After the release build, whose compiler cache the wheel build reads.
run "pip install" bash "$here/scripts/check_pip_install.sh"
run "test suite" bash "$here/scripts/test.sh"
run "sanitizer suite" bash "$here/scripts/check_sanitize.sh"
run "reference-leak hunt" bash "$here/scripts/check_refleaks.sh"
echo "=== total: $((SECONDS - begin))s"

if [ ${#failed[@]} -gt 0 ]; then
  echo "CI failed: ${failed[*]}"
  exit 1
fi
echo "CI passed"
