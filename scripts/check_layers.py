#!/usr/bin/env python3
"""Checks the include lines of src/ against the layer list of the README.

The README's Layout section holds the list ("Layers, lowest first"): one
numbered item per layer, naming its folders (`src/.../`) or single files
(`src/module.cpp`) in backquotes. A file belongs to the layer of the longest
listed path that holds it, so a new subfolder is in its parent's layer until
the list names it. The check fails, naming the file and the line, when

- an `#include "..."` reaches a file of a higher layer (an include that goes
  up a layer), or cannot be resolved, or a file lies in no layer;
- the folders form a cycle (a folder and its subfolder are two folders; a
  file the list names is a node of its own), except among folders that one
  item names together: those call each other by design.

Usage: check_layers.py [--root DIR]   (DIR: the tree, by default this repo)
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ITEM = re.compile(r"^(\d+)\.\s+(.*)$")
LISTED = re.compile(r"`(src/[^`]*)`")
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".inc")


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
    return errors, allowed, count, len(layers.items)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--root", default=here, help="the tree to check (holds README.md and src/)")
    args = parser.parse_args()
    errors, allowed, count, n_layers = check(args.root)
    for e in errors:
        print(e)
    for group in allowed:
        print(f"folders that call each other by design: {' <-> '.join(group)}")
    if errors:
        print(f"layer check failed: {len(errors)} problem(s)")
        return 1
    print(f"layer check passed: {count} includes over {n_layers} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
