#!/usr/bin/env python3
"""Checks that the libraries under src/ include only libraries listed before them.

The order is the one src/CMakeLists.txt builds them in (CVN_LIBRARY_DIRS). A file of a library may
include its own library and those before it; an include of a later library, of a directory that is
no library, or two files of different libraries that include each other, is reported with the file,
line and include, and the script exits 1.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
src = root / "src"


def library_order():
    text = (src / "CMakeLists.txt").read_text()
    # The full (non-fuzz) list: every directory named after `set(CVN_LIBRARY_DIRS` or an APPEND to it,
    # leaving out the fuzz build's shorter list (the `if(CVN_FUZZ)` branch).
    text = re.sub(r"if\(CVN_FUZZ\).*?else\(\)", "", text, flags=re.S)
    order = []
    for block in re.findall(r"(?:set\(CVN_LIBRARY_DIRS|list\(APPEND CVN_LIBRARY_DIRS)([^)]*)\)", text):
        for name in block.split():
            if name not in order:
                order.append(name)
    return order


def main():
    order = library_order()
    rank = {name: i for i, name in enumerate(order)}
    include = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+/[a-z0-9_]+)/[^"]+"')
    edges = {}
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        rel = path.relative_to(src)
        lib = "/".join(rel.parts[:2])
        if lib not in rank:
            problems.append(f"{rel}: the file lies in {lib}, which src/CMakeLists.txt does not list")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            target = m.group(1)
            if target not in rank:
                problems.append(f"{rel}:{number}: includes \"{line.split(chr(34))[1]}\" from {target}, which is no library")
            elif rank[target] > rank[lib]:
                problems.append(f"{rel}:{number}: {lib} includes \"{line.split(chr(34))[1]}\" of {target}, "
                                f"which comes after it")
            if target != lib:
                edges.setdefault((lib, target), []).append(f"{rel}:{number}")
    for (a, b), places in sorted(edges.items()):
        if (b, a) in edges and a < b:
            problems.append(f"{a} and {b} include each other: {places[0]} and {edges[(b, a)][0]}")
    for p in problems:
        print(f"layout: {p}")
    if problems:
        print(f"layout: {len(problems)} problem(s); libraries in order: {' '.join(order)}")
        return 1
    print(f"layout: {len(order)} libraries, every include runs to the same or an earlier library")
    return 0


if __name__ == "__main__":
    sys.exit(main())
