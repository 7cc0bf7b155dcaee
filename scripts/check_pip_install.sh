#!/usr/bin/env bash
# Installs the package the way a user does, `pip install .`, into a fresh
# virtual environment of the private interpreter, and imports the module from
# outside the source tree. No network: pip and the build backend
# (scikit-build-core) come from the toolchain's Debian packages, seen through
# the interpreter's own site packages. The wheel build compiles with the same
# compiler, through the same compiler cache, as scripts/build.sh (as the
# README's command does: the cache is CMakeLists.txt's choice), so after a
# release build it only configures, links and installs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
py="$(bash "$here/scripts/bootstrap.sh")"
# shellcheck source=compiler_env.sh
. "$here/scripts/compiler_env.sh"
venv="$here/build/pip-venv"
elsewhere="$(mktemp -d)"
trap 'rm -rf "$elsewhere"' EXIT

rm -rf "$venv"
"$py" -m venv --system-site-packages --without-pip "$venv"
settings=()
[ "${CI:-}" = true ] && settings+=(--config-settings=cmake.define.VORN_WERROR=ON)
"$venv/bin/python" -m pip install --no-build-isolation --no-index --no-deps --no-cache-dir \
  --disable-pip-version-check -q "${settings[@]}" "$here"

cd "$elsewhere"
env -u PYTHONPATH -u VORN_CORE_PATH "$venv/bin/python" - "$venv" "$here" <<'PY'
import importlib.util, os, sys
venv, source = (os.path.realpath(p) for p in sys.argv[1:3])
in_tree = os.path.join(source, "vorn_core") + os.sep
import vorn_core
from vorn_core import _native
for mod in (vorn_core, _native):
    where = os.path.realpath(mod.__file__)
    assert where.startswith(venv + os.sep), f"{mod.__name__} imported from {where}"
    assert not where.startswith(in_tree), f"{mod.__name__} imported from the source tree"
# The test-only modules are not part of the package.
for probe in ("_vorn_probe", "_vorn_funnel_probe"):
    assert importlib.util.find_spec(probe) is None, f"{probe} was installed"
path = _native.KeyPath.parse("a.b[0]")
assert str(path) == "a.b[0]" and path.depth == 3, path
assert _native.format({"a": [1, 2]}, compact=True) == "{'a': [1, 2]}"
print(f"pip install: vorn_core {_native.abi_version()} from {os.path.dirname(where)}")
PY
