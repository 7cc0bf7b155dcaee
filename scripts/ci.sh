#!/usr/bin/env bash
# The CI checks, in order: the normal suite, the sanitizer suite, the
# reference-leak hunt. Every check runs even when an earlier one failed; the
# exit status is non-zero when any of them failed.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export CI=true  # build with -Werror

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

run "test suite" bash "$here/scripts/test.sh"
run "sanitizer suite" bash "$here/scripts/check_sanitize.sh"
run "reference-leak hunt" bash "$here/scripts/check_refleaks.sh"

if [ ${#failed[@]} -gt 0 ]; then
  echo "CI failed: ${failed[*]}"
  exit 1
fi
echo "CI passed"
