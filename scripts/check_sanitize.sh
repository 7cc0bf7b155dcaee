#!/usr/bin/env bash
# Runs the whole test suite against the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer, under the release interpreter with the ASan
# runtime preloaded. Fails on a failing test and on any sanitizer report,
# including reports from the interpreters the tests start themselves.
# Usage: scripts/check_sanitize.sh [pytest arguments; the whole suite (testpaths) by default]
# The tests are spread over the cores (VORN_TEST_JOBS sets the number of
# workers; 0 runs them in one process).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh" sanitize
py="$(bash "$here/scripts/bootstrap.sh")"
pkg="$here/build/sanitize/pkg"

# The runtime the module was linked against must come first in the process.
asan="$(ldd "$pkg"/vorn_core/_native.*.so | awk '/libasan/ { print $3 }')"
if [ ! -f "$asan" ]; then
  echo "check_sanitize: the sanitizer build does not link libasan" >&2
  exit 2
fi

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
# detect_leaks=0: the interpreter keeps memory at exit on purpose.
# abort_on_error=1: the abort signal makes faulthandler print the Python stack
# of the failing test.
# allocator_may_return_null=1: tests of huge allocations expect MemoryError.
# ASan reports go to files (also those of interpreters the tests start);
# UBSan reports go to stderr whatever log_path says, so stderr is kept too.
# allocator_release_to_os_interval_ms=-1: freed memory stays mapped for reuse
# (what the quarantine holds is unchanged); handing it back to the system every
# few seconds made the kernel fault the same pages in again (a tenth of the time).
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:allocator_release_to_os_interval_ms=-1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
# Every object allocation then goes through ASan's allocator, so a write past
# the end of a Python object or buffer is seen too.
export PYTHONMALLOC=malloc
export VORN_CORE_PATH="$pkg"

rc=0
# --capture=sys: a report written to file descriptor 2 by a dying process must
# not vanish into pytest's captured output.
# -m: the rows of large tables marked `sampled_out` stay out (the rows kept run
# the same native code; a -m of the caller's, coming later, replaces it).
(cd "$here" && LD_PRELOAD="$asan" "$py" -m pytest -q --capture=sys -n "${VORN_TEST_JOBS:-auto}" \
  -m "not sampled_out" "$@") \
  2> >(tee "$logs/stderr" >&2) || rc=$?
wait  # for tee
report='runtime error:|ERROR: [A-Za-z]+Sanitizer'
if compgen -G "$logs/asan*" >/dev/null; then
  # Warnings (an allocation refused as asked by allocator_may_return_null) are shown, not failed.
  cat "$logs"/asan* >&2
  if grep -qE "$report" "$logs"/asan*; then
    echo "check_sanitize: AddressSanitizer reports (above)" >&2
    rc=1
  fi
fi
if grep -qE "$report" "$logs/stderr"; then
  echo "check_sanitize: sanitizer reports on stderr (above)" >&2
  rc=1
fi
if [ "$rc" -ne 0 ]; then
  echo "check_sanitize: FAILED (exit $rc)" >&2
fi
exit "$rc"
