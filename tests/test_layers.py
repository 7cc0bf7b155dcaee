"""The layer check of scripts/check_layers.py: the real tree passes, and a
copy with an include that goes up a layer, or with a cycle of folders,
fails with the file and the line named."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "check_layers.py")


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", str(root)], capture_output=True, text=True, timeout=120)


@pytest.fixture
def tree(tmp_path):
    """A copy of the sources and the README the check reads."""
    shutil.copytree(os.path.join(ROOT, "src"), tmp_path / "src")
    shutil.copy(os.path.join(ROOT, "README.md"), tmp_path / "README.md")
    return tmp_path


def add_include(path, include):
    """Adds `#include "include"` after the file's first include; returns its line number."""
    lines = path.read_text().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if line.startswith("#include")) + 1
    lines.insert(at, f'#include "{include}"\n')
    path.write_text("".join(lines))
    return at + 1


def test_the_tree_passes_with_value_spec_and_engine_the_only_cycle():
    r = run_check(ROOT)
    assert r.returncode == 0, r.stdout + r.stderr
    cycles = [line for line in r.stdout.splitlines() if line.startswith("folders that call each other")]
    assert cycles == ["folders that call each other by design: src/typing/value_spec <-> src/typing/value_spec/engine"]


@pytest.mark.parametrize("source, include, above", [
    # The runtime layer reaching the pretty-printer.
    ("src/errors.cpp", "formatting/format.hpp", "src/formatting/"),
    # The value specs reaching the schema past their seam.
    ("src/typing/value_spec/util.cpp", "../schema/mod.hpp", "src/typing/schema/"),
    # The kernel's records reaching the object layer.
    ("src/kernel/record/slots.cpp", "../../symbolic/object/mod.hpp", "src/symbolic/object/"),
])
def test_an_include_that_goes_up_a_layer_fails_naming_file_and_line(tree, source, include, above):
    line = add_include(tree / source, include)
    r = run_check(tree)
    assert r.returncode == 1
    assert f"{source}:{line}: includes " in r.stdout
    assert above in r.stdout and "goes up a layer" in r.stdout


def test_a_cycle_with_a_new_subfolder_fails(tree):
    # A subfolder inherits its parent's layer, so no include goes up; the
    # cycle between the two folders still fails.
    sub = tree / "src" / "topology" / "extra"
    sub.mkdir()
    (sub / "more.hpp").write_text('#pragma once\n#include "../key.hpp"\n')
    line = add_include(tree / "src" / "topology" / "key.cpp", "extra/more.hpp")
    r = run_check(tree)
    assert r.returncode == 1
    assert "directory cycle among src/topology, src/topology/extra" in r.stdout
    assert f"src/topology/key.cpp:{line} (src/topology -> src/topology/extra)" in r.stdout
    assert "src/topology/extra/more.hpp:2 (src/topology/extra -> src/topology)" in r.stdout


def test_an_unresolved_include_fails(tree):
    line = add_include(tree / "src" / "errors.cpp", "no_such_header.hpp")
    r = run_check(tree)
    assert r.returncode == 1
    assert f'src/errors.cpp:{line}: cannot resolve #include "no_such_header.hpp"' in r.stdout
