#!/usr/bin/env python3
"""Checks the includes of src/ against the README's layer list, and the file names in comments.

The README's Layout section holds the list ("Layers, lowest first"): one
numbered item per layer, naming its folders (`src/.../`) or single files
(`src/module.cpp`) in backquotes. A file belongs to the layer of the longest
listed path that holds it, so a new subfolder is in its parent's layer until
the list names it. The check fails, naming the file and the line, when

- an `#include "..."` reaches a file of a higher layer (an include that goes
  up a layer), or cannot be resolved, or a file lies in no layer;
- the folders form a cycle (a folder and its subfolder are two folders; a
  file the list names is a node of its own), except among folders that one
  item names together: those call each other by design;
- a comment names a source file that is no file of the tree.

A source file's name is a word that ends in .cpp, .hpp, .h, .cc, .inc, .py,
.sh or .cmake, made of letters, digits, `_`, `-` and `.`, with `/` between
folders, and may start with `./` or `../`. A path that starts with `/`, one
in angle brackets (`<Python.h>`, a system header), a pattern with `*`, a
`$variable` path and a web address are no names. A name passes when some
file of the tree, its path taken from the root, is the name or ends in `/`
and the name (leading `./` and `../` dropped): a bare name matches a file of
that name in any folder, a name with folders matches any place where those
folders end in that file. The tree is every file below the root but those
in folders named `build` or `__pycache__` or starting with `.`. The comments
read are those of the C++ sources under src/ and tests/ (`//` and `/* */`),
of the Python files under src/, tests/, scripts/, bench/ and examples/
(`#` comments and docstrings: strings that stand as statements), of the
shell scripts under scripts/ and the CMake files (`#` comments), and the
whole text of the README.

Usage: check_layers.py [--root DIR]   (DIR: the tree, by default this repo)
"""
import argparse
import io
import os
import re
import sys
import tokenize

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ITEM = re.compile(r"^(\d+)\.\s+(.*)$")
LISTED = re.compile(r"`(src/[^`]*)`")
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".inc")
# A file name in a comment; see the module's docstring.
NAMED = re.compile(r"(?<![\w\-.*/<:$])((?:\.\.?/)*(?:[\w\-.]+/)*[\w\-.]*\w\.(?:cpp|hpp|h|cc|inc|py|sh|cmake))"
                   r"(?![\w\-*]|\.\w|/)")
# The comments of C++ source and what may hide a comment marker: string,
# raw string and character literals.
CPP_PARTS = re.compile(r'//[^\n]*|/\*.*?(?:\*/|\Z)|(?<!\w)(?:u8|[uUL])?R"([^(\s]*)\(.*?\)\1"'
                       r'|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
# Folders left out of the tree.
UNTREED = ("build", "__pycache__")


class LayerList:
    """The numbered layer list of the README, lowest first."""

    def __init__(self, items):
        self.items = items  # [(number, [paths])]
        self.paths = {}  # listed path -> item index
        for index, (_, paths) in enumerate(items):
            for p in paths:
                self.paths[p] = index

    def index_of(self, rel):
        """The item index of the file `rel` (a path under the root), or None."""
        best = None
        for p, index in self.paths.items():
            if rel == p or (p.endswith("/") and rel.startswith(p)):
                if best is None or len(p) > len(best[0]):
                    best = (p, index)
        return None if best is None else best[1]

    def node_of(self, rel):
        """The file's node of the folder graph: its folder, or itself when the list names it."""
        return rel if rel in self.paths else os.path.dirname(rel)

    def describe(self, index):
        number, paths = self.items[index]
        return f"layer {number} ({', '.join(paths)})"

    def unit(self, folders):
        """The item that names every folder of `folders` itself, or None."""
        indexes = {self.paths.get(f + "/") for f in folders}
        return None if len(indexes) != 1 or None in indexes else indexes.pop()


def read_layers(readme):
    """The layer list under "## Layout" that follows the "Layers, lowest first" line."""
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    in_layout = started = False
    items = []
    for line in lines:
        if line.startswith("## "):
            if started:
                break
            in_layout = line.strip() == "## Layout"
            continue
        if not in_layout:
            continue
        if not started:
            started = line.startswith("Layers, lowest first")
            continue
        m = ITEM.match(line)
        if m:
            items.append([m.group(1), m.group(2)])
        elif items and line.startswith(" ") and line.strip():
            items[-1][1] += " " + line.strip()
        elif items and not line.strip():
            continue
        elif items:
            break
    if not items:
        raise SystemExit(f"{readme}: no layer list (a numbered list after 'Layers, lowest first' under '## Layout')")
    parsed = []
    for number, text in items:
        # The item's own paths are those named before its first colon.
        head = text.split(": ", 1)[0]
        paths = LISTED.findall(head)
        if not paths:
            raise SystemExit(f"{readme}: layer {number} names no path under src/")
        parsed.append((number, paths))
    return LayerList(parsed)


def source_files(root):
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def resolve(root, rel, target):
    """The include's file under the root: beside the including file first, then under src/."""
    for base in (os.path.dirname(rel), "src"):
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def includes(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def cycles(edges):
    """The strongly connected sets of more than one folder (Tarjan, iteratively)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            nxt = next(it, None)
            if nxt is not None:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    group.append(top)
                    if top == node:
                        break
                if len(group) > 1:
                    found.append(sorted(group))
    return sorted(found)


def tree_files(root):
    """The path from the root of every file of the tree."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in UNTREED)
        for name in sorted(files):
            yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def cpp_comments(text):
    """(line, text) of each comment line of C++ source."""
    out, line, at = [], 1, 0
    for m in CPP_PARTS.finditer(text):
        line += text.count("\n", at, m.start())
        at = m.start()
        if m.group().startswith("/"):
            out.extend((line + k, part) for k, part in enumerate(m.group().split("\n")))
    return out


def python_comments(text):
    """(line, text) of each comment and docstring line (a string that stands as a statement) of Python source."""
    out, before = [], tokenize.NEWLINE
    tokens = list(tokenize.generate_tokens(io.StringIO(text).readline))
    for tok, after in zip(tokens, tokens[1:]):
        if tok.type == tokenize.COMMENT:
            out.append((tok.start[0], tok.string))
            continue
        if (tok.type == tokenize.STRING and before in (tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT)
                and after.type in (tokenize.NEWLINE, tokenize.ENDMARKER)):
            out.extend((tok.start[0] + k, part) for k, part in enumerate(tok.string.split("\n")))
        if tok.type != tokenize.NL:
            before = tok.type
    return out


def hash_comments(text, quotes):
    """(line, text) of each `#` comment: a `#` that starts the line or follows
    white space, outside the quotes (`quotes` names the quote characters)."""
    out = []
    for number, line in enumerate(text.splitlines(), 1):
        inside, prev = None, " "
        for i, c in enumerate(line):
            if inside:
                inside = None if c == inside and (prev != "\\" or c == "'") else inside
            elif c in quotes and prev != "\\":
                inside = c
            elif c == "#" and prev.isspace():
                out.append((number, line[i:]))
                break
            prev = "" if prev == "\\" else c
    return out


def comment_reader(rel):
    """The reader of the comments of the file `rel` (a path from the root), or None."""
    top, name = rel.split("/", 1)[0], os.path.basename(rel)
    if rel == "README.md":
        return lambda text: list(enumerate(text.splitlines(), 1))
    if name == "CMakeLists.txt" or name.endswith(".cmake"):
        return lambda text: hash_comments(text, '"')
    if top in ("src", "tests") and name.endswith(SOURCES):
        return cpp_comments
    if top in ("src", "tests", "scripts", "bench", "examples") and name.endswith(".py"):
        return python_comments
    if top == "scripts" and name.endswith(".sh"):
        return lambda text: hash_comments(text, "\"'")
    return None


def check_named_files(root):
    """The comments that name a source file the tree lacks, and how many names were read."""
    files = list(tree_files(root))
    known = set()
    for rel in files:
        parts = rel.split("/")
        known.update("/".join(parts[i:]) for i in range(len(parts)))
    errors, count = [], 0
    for rel in files:
        read = comment_reader(rel)
        if read is None:
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            comments = read(f.read())
        for number, comment in comments:
            for name in NAMED.findall(comment):
                count += 1
                if re.sub(r"^(?:\.\.?/)+", "", name) not in known:
                    errors.append(f"{rel}:{number}: the comment names {name}, which is no file of the tree")
    return errors, count


def check(root):
    layers = read_layers(os.path.join(root, "README.md"))
    errors, edges, witness = [], {}, {}
    count = 0
    for rel in source_files(root):
        own = layers.index_of(rel)
        if own is None:
            errors.append(f"{rel}:1: the file lies in no layer of the README's layer list")
            continue
        for number, target in includes(root, rel):
            count += 1
            found = resolve(root, rel, target)
            if found is None:
                errors.append(f'{rel}:{number}: cannot resolve #include "{target}"')
                continue
            theirs = layers.index_of(found)
            if theirs is None:
                errors.append(f"{rel}:{number}: includes {found}, which lies in no layer")
            elif theirs > own:
                errors.append(f"{rel}:{number}: includes {found} of {layers.describe(theirs)} "
                              f"from {layers.describe(own)}: an include that goes up a layer")
            a, b = layers.node_of(rel), layers.node_of(found)
            if a != b:
                edges.setdefault(a, set()).add(b)
                witness.setdefault((a, b), f"{rel}:{number}")
    allowed = []
    for group in cycles(edges):
        if layers.unit(group) is not None:
            allowed.append(group)
            continue
        members = set(group)
        lines = [f"{witness[(a, b)]} ({a} -> {b})" for a in group for b in sorted(edges[a]) if b in members]
        errors.append(f"directory cycle among {', '.join(group)}: " + "; ".join(lines))
    named_errors, named = check_named_files(root)
    return errors + named_errors, allowed, count, len(layers.items), named


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--root", default=here, help="the tree to check (holds README.md and src/)")
    args = parser.parse_args()
    errors, allowed, count, n_layers, named = check(args.root)
    for e in errors:
        print(e)
    for group in allowed:
        print(f"folders that call each other by design: {' <-> '.join(group)}")
    if errors:
        print(f"layer check failed: {len(errors)} problem(s)")
        return 1
    print(f"layer check passed: {count} includes over {n_layers} layers, {named} file names in comments")
    return 0


if __name__ == "__main__":
    sys.exit(main())
