#!/usr/bin/env python3
"""The folders' include graph against the layer order of README.md.

The order is written once, in README.md's layout section, on the line that
starts with "Layers, lowest first:" (the folders in backquotes). A folder may
include its own files and those of the folders before it; an include of a
later folder is an upward include and fails the check (exit code 1).

Reads every quoted #include of the C and C++ files git knows (committed or
not, ignored ones left out), resolved as the build does: beside the file,
then from the repository's root. Includes that name no file of the tree
(generated headers, system headers) are not arrows.

  python3 scripts/include-layers.py               check; exit 0, 1 upward, 2 usage
  python3 scripts/include-layers.py --dot FILE    also write the graph (Graphviz
                                                  DOT, layers as ranks, lowest at
                                                  the bottom, upward arrows red)
"""
import argparse
import collections
import os
import re
import subprocess
import sys

LAYER_LINE = "Layers, lowest first:"
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp|rc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_order(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(LAYER_LINE):
                return re.findall(r"`([A-Za-z0-9_.-]+)/?`", line)
    return None


def tree_files(root):
    listed = subprocess.run(
        ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
        check=True, capture_output=True, text=True).stdout.split("\n")
    return sorted(p for p in set(listed) if p and os.path.isfile(os.path.join(root, p)))


def includes(root, files):
    """(file, line number, included file) for every include that names a file of the tree."""
    known = set(files)
    for path in files:
        if not SOURCE.search(path):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                beside = os.path.normpath(os.path.join(os.path.dirname(path), m.group(1)))
                for target in (beside, os.path.normpath(m.group(1))):
                    if target in known:
                        yield path, number, target
                        break


def folder(path):
    return path.split("/", 1)[0] if "/" in path else "."


def main():
    parser = argparse.ArgumentParser(description="Checks that includes between folders only point down the README's layer order.")
    parser.add_argument("--dot", metavar="FILE", help="also write the folder graph in Graphviz DOT")
    args = parser.parse_args()
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

    order = layer_order(root)
    if not order:
        print(f'include-layers: README.md has no line starting "{LAYER_LINE}" naming the folders in backquotes; add it to the layout section', file=sys.stderr)
        return 2
    rank = {name: i for i, name in enumerate(order)}

    edges = collections.Counter()
    upward, unplaced = [], set()
    for path, number, target in includes(root, tree_files(root)):
        a, b = folder(path), folder(target)
        if a == b:
            continue
        edges[a, b] += 1
        for f in (a, b):
            if f not in rank:
                unplaced.add(f)
        if a in rank and b in rank and rank[b] > rank[a]:
            upward.append(f"{path}:{number}: includes {target}: {a}/ is below {b}/")

    if args.dot:
        write_dot(args.dot, order, edges, rank)

    for line in upward:
        print(f"upward include: {line}")
    if unplaced:
        print(f"include-layers: folder(s) with includes but not in README.md's layer line: {', '.join(sorted(unplaced))}; place them in the order")
    if upward or unplaced:
        print(f"include-layers: {len(upward)} upward include(s); the order, lowest first: {' < '.join(order)}")
        return 1
    print(f"include-layers: {sum(edges.values())} includes across {len(edges)} folder pairs, none upward ({' < '.join(order)})")
    return 0


def write_dot(path, order, edges, rank):
    lines = ["digraph includes {", "  rankdir=BT; node [shape=box, fontname=Helvetica];"]
    for name in order:
        lines.append(f'  "{name}" [label="{name}/\\n(layer {rank[name]})"];')
    # Each layer above the one before it: invisible spine edges fix the ranks.
    for low, high in zip(order, order[1:]):
        lines.append(f'  "{low}" -> "{high}" [style=invis, weight=10];')
    for (a, b), count in sorted(edges.items()):
        up = a in rank and b in rank and rank[b] > rank[a]
        style = ", color=red, penwidth=2" if up else ""
        # Drawn from the included folder up to the one including it, so that
        # the lower layer sits lower; dir=back puts the arrowhead on the include.
        lines.append(f'  "{b}" -> "{a}" [dir=back, label="{count}"{style}];')
    lines.append("}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
