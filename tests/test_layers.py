"""The layer check of scripts/check_layers.py: the real tree passes, and a
copy with an include that goes up a layer, with a cycle of folders, or with
a comment that names a source file the tree lacks, fails with the file and
the line named."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "check_layers.py")


def run_check(root):
    # The check is plain Python over text files and loads no native code: the
    # sanitizer runtime and the system allocator that the sanitizer suite sets
    # for the module's sake would only make it ten times slower.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    return subprocess.run([sys.executable, SCRIPT, "--root", str(root)], capture_output=True, text=True,
                          timeout=120, env=env)


@pytest.fixture
def tree(tmp_path):
    """A copy of the tree the check reads: the sources, the tests, the scripts and the README."""
    copy = tmp_path / "tree"
    shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns(".*", "build", "__pycache__", "*.so"))
    return copy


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


def named_missing(rel, line, name):
    return f"{rel}:{line}: the comment names {name}, which is no file of the tree"


@pytest.mark.parametrize("rel, text, line, name", [
    # A C++ line comment with a bare name, as the dict's header named its
    # units before they moved into their folder.
    ("src/topology/extra.hpp", "#pragma once\n// The core write (dict_write.cpp).\n", 2, "dict_write.cpp"),
    # The second line of a block comment, a name with its folder.
    ("src/topology/extra.cpp", "/* The SymDict class\n   (symbolic/dict.cpp). */\nint x;\n", 2,
     "symbolic/dict.cpp"),
    # A folder that exists with a file it does not hold.
    ("src/topology/extra.cpp", "// See ../symbolic/dict/dict.cpp.\n", 1, "../symbolic/dict/dict.cpp"),
    # A C++ comment in the test modules' sources.
    ("tests/probe/extra.cpp", "int x;  // probe_gone.hpp\n", 1, "probe_gone.hpp"),
    # A Python docstring and a Python comment.
    ("tests/extra.py", 'def f():\n    """Mirrors enum_any.cpp."""\n', 2, "enum_any.cpp"),
    ("scripts/extra.py", "x = 1  # see gone_helper.sh\n", 1, "gone_helper.sh"),
    # A shell comment and a CMake comment.
    ("scripts/extra.sh", "#!/bin/sh\necho '#' \"#\"  # after build_all.sh\n", 2, "build_all.sh"),
    ("CMakeLists.txt", None, 1, "extra_flags.cmake"),
])
def test_a_comment_naming_a_missing_file_fails(tree, rel, text, line, name):
    path = tree / rel
    if text is None:  # a comment line put first in the existing file
        text = f"# The flags of extra_flags.cmake.\n{path.read_text()}"
    path.write_text(text)
    r = run_check(tree)
    assert r.returncode == 1, r.stdout
    assert r.stdout.splitlines()[0] == named_missing(rel, line, name)
    assert "layer check failed: 1 problem(s)" in r.stdout


def test_names_of_files_that_exist_and_what_is_no_name_pass(tree):
    (tree / "src" / "topology" / "extra.cpp").write_text(
        "// Files of the tree: key.hpp (this folder), entry.hpp (src/), symbolic/dict/write.cpp,\n"
        "// ../formatting/format.hpp, src/module.cpp, scripts/check_layers.py, tests/test_layers.py.\n"
        "// No names: <Python.h>, <sys/gone.h>, *_gone.cpp, https://example.org/gone.py,\n"
        "// /usr/include/gone.h, $here/gone.sh, gone.cpp.in, gone.hpp-like.\n"
        "const char* kText = \"gone.cpp // gone.hpp /* gone.h */\";\n"
        "const char kQuote = '\"';  // the quote opens no string: key.hpp\n"
        "const char* kRaw = R\"x(gone.cpp // gone.hpp)x\";\n")
    (tree / "tests" / "extra.py").write_text(
        '"""Beside test_layers.py."""\n'
        'NAMES = ["gone.py", "gone.sh"]  # strings that are no docstrings: check_layers.py\n'
        'GONE = "gone.cpp"\n'
        'print("gone.cpp")\n')
    (tree / "scripts" / "extra.sh").write_text('#!/bin/sh\necho "# gone.sh" \'# gone.sh\' ${x#gone.sh}\n')
    r = run_check(tree)
    assert r.returncode == 0, r.stdout
