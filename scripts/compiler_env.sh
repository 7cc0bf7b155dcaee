# Sourced by the scripts that compile the module (build.sh, check_pip_install.sh)
# after they set `py`. The compiler: the one pip's build backend picks for the
# wheel build of `pip install .` (the interpreter's sysconfig CXX), unless
# CXX is set, or c++ when that one is not on PATH. Its name is part of a
# compiler-cache entry, so with the same compiler the wheel build reuses the
# release build's objects (CMakeLists.txt puts the cache in front of it).
if [ -z "${CXX:-}" ]; then
  CXX="$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("CXX") or "")')"
  command -v "${CXX%% *}" >/dev/null || CXX=c++
fi
export CXX

# The compiler arguments of a configure of build directory $1, in
# VORN_COMPILER_ARGS: the launcher is CMakeLists.txt's choice, not one an
# earlier configuration left in the cache, and a directory first configured
# with another compiler is configured afresh (CMake keeps the first one).
vorn_compiler_args() {
  local cached
  VORN_COMPILER_ARGS=(-UCMAKE_CXX_COMPILER_LAUNCHER)
  cached="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true)"
  if [ -n "$cached" ] && [ "$cached" != "$(command -v "${CXX%% *}")" ]; then
    VORN_COMPILER_ARGS+=(--fresh)
  fi
}
