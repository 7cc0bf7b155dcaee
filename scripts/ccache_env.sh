# Sourced by the scripts that compile the module (build.sh, check_pip_install.sh):
# puts ccache in front of the compiler when it is installed (VORN_CCACHE=0
# turns it off), with one cache for every build of this tree
# (build/ccache, or $VORN_CCACHE_DIR). The cache ignores the directory a
# compile runs in, so the wheel build of `pip install .` reuses the objects
# of the release build (same flags, same sources).
VORN_CCACHE_ARGS=()
# The compiler's name is part of a cache entry: every driver gets the one CMake
# picks by default (pip's build backend would ask the interpreter's sysconfig).
export CXX="${CXX:-c++}"
if [ "${VORN_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  export CCACHE_DIR="${VORN_CCACHE_DIR:-$here/build/ccache}"
  export CCACHE_NOHASHDIR=true
  # The initial value for build directories made by other drivers (pip).
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  VORN_CCACHE_ARGS=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  VORN_CCACHE_ARGS=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
