#!/usr/bin/env bash
# Builds vorn_core/_native against the private interpreter.
# Usage: scripts/build.sh [release|sanitize|debugpy]
# VORN_BUILD_JOBS sets the number of compile jobs (all cores by default).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
py="$(bash "$here/scripts/bootstrap.sh")"
# shellcheck source=compiler_env.sh
. "$here/scripts/compiler_env.sh"
werror=OFF
[ "${CI:-}" = true ] && werror=ON
case "$kind" in
  release) dir=build/release; extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$py"
             -DVORN_OUTPUT_DIR="$here/vorn_core") ;;
  # The check builds precompile the common headers; the release build does
  # not (see VORN_PCH in CMakeLists.txt).
  sanitize) dir=build/sanitize; extra=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_PCH=ON
             -DPython_EXECUTABLE="$py" -DVORN_OUTPUT_DIR="$here/build/sanitize/pkg/vorn_core") ;;
  debugpy) dir=build/debugpy; extra=(-DCMAKE_BUILD_TYPE=Debug -DVORN_PCH=ON -DPython_EXECUTABLE="${py}d"
             -DVORN_OUTPUT_DIR="$here/build/debugpy/pkg/vorn_core") ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
vorn_compiler_args "$here/$dir"
cmake -S "$here" -B "$here/$dir" -DVORN_WERROR=$werror "${VORN_COMPILER_ARGS[@]}" "${extra[@]}" >/dev/null
cmake --build "$here/$dir" -j"${VORN_BUILD_JOBS:-$(nproc)}"
