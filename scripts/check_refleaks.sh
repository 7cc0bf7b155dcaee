#!/usr/bin/env bash
# Builds the module against the debug interpreter (python3.14d) and runs the
# test suite with the reference-leak hunt (tests/_refleak.py): each test file's
# tests run again after warm-up runs, and the run fails when the total
# reference count or the allocated blocks keep growing.
# Usage: scripts/check_refleaks.sh [pytest arguments: test files, -k, -v, --refleak-runs=3:5 ...]
# Without arguments every test file is hunted in its own process, several at
# a time (VORN_REFLEAK_JOBS, default: the number of cores).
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
# The property tests run once in the hunt (each run draws new examples, so
# they are not repeated, unless --refleak-hypothesis): fewer examples there
# leave no leak unseen, and the test suite draws them all.
export VORN_PROPERTY_EXAMPLES="${VORN_PROPERTY_EXAMPLES:-50}"
cd "$here"
# --capture=sys: the debug interpreter's fatal errors (a negative reference
# count, a damaged memory block) go to file descriptor 2 just before it aborts.
if [ $# -gt 0 ]; then
  exec "$py" -m pytest -q --capture=sys --refleak "$@"
fi

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
hunt_files() {  # files -> one log, named after the first; a failing group is named in "failed"
  local log="$logs/$(basename "$1").log"
  if ! "$py" -m pytest -q --capture=sys --refleak "$@" >"$log" 2>&1; then
    echo "$*" >>"$logs/failed"
  fi
  echo "$*: $(tail -n 1 "$log")"
}
export -f hunt_files
export py logs
# Largest files first, so a long file does not start last on an idle machine;
# the small files share a process in fours, since starting the debug
# interpreter with the test plugins costs as much as hunting a small file.
# A small file whose table (built by a module beside it) runs longest of all
# goes first, in a process of its own.
long_tables="tests/test_symbolic_run_once_hosts.py"
{ echo "$long_tables"; ls -S tests/test_*.py | grep -vxF "$long_tables"; } | awk 'NR <= 12 { print; next } { line = line " " $0 } (NR - 12) % 4 == 0 { print line; line = "" }
                             END { if (line != "") print line }' |
  xargs -P "${VORN_REFLEAK_JOBS:-$(nproc)}" -L 1 bash -c 'hunt_files "$@"' _
# One closing line over all files, in the plain "N passed, N failed" form.
cat "$logs"/*.log | grep -E '^[0-9]+ (passed|failed)|^=+ .*(passed|failed)' |
  awk '{ for (i = 1; i < NF; i++) { if ($(i+1) ~ /^passed/) p += $i; if ($(i+1) ~ /^failed/) f += $i } }
       END { printf "refleak: %d passed, %d failed\n", p, f }'
# Which files of a failed group leak, which have failing tests; a group whose
# log names neither (a crash, a hang) is named whole.
verdicts() {  # log, group -> "leaking: files", "failing tests: files" or "no verdict: group"
  local leaking failing
  leaking="$(grep -oE '^FAILED tests/[^ :]+::refleak' "$1" | sed 's/^FAILED //; s/::refleak$//' |
             sort -u | tr '\n' ' ' || true)"
  failing="$(grep -E '^(FAILED|ERROR) tests/' "$1" | grep -v '::refleak' |
             sed -E 's/^(FAILED|ERROR) //; s/(::| ).*//' | sort -u | tr '\n' ' ' || true)"
  [ -n "$leaking" ] && echo "leaking: $leaking"
  [ -n "$failing" ] && echo "failing tests: $failing"
  [ -n "$leaking$failing" ] || echo "no verdict (crashed or stopped): $2"
}
if [ -s "$logs/failed" ]; then
  while read -r group; do
    echo "=== $group"
    cat "$logs/$(basename "${group%% *}").log"
  done <"$logs/failed"
  while read -r group; do
    verdicts "$logs/$(basename "${group%% *}").log" "$group"
  done <"$logs/failed" | sed 's/^/check_refleaks: /' >&2
  exit 1
fi
