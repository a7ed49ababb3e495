#!/usr/bin/env python3
"""Checks the rooms of src/: no circle between folders through their #include lines, and no
file of one folder including another folder's private header (a name ending in _internal.h).
The program's own rooms call one another as the DOS program's subsystems did (the driver runs
the protocol, the protocol reports through the driver's messages), so they count as one folder,
"program"; every other folder stands alone. A room nested in another (launcher/unattended in
launcher) is part of its parent's subsystem: the parent may reach it through its door (the
header named after the room) and still be reached from it; any other header of it is a link.

  tools/check-rooms.py [SRC]     exit 0 when both hold; 1 with each circle or reach said"""
import os
import re
import sys

PROGRAM = {"driver", "config", "claims", "serial", "protocol", "screen", "deverr"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    return "program" if path in PROGRAM else path


def nested(inner, outer):
    return inner.startswith(outer + "/")


def door_of(room):
    return f"{room}/{os.path.basename(room)}.h"


def edges_of(src):
    edges, reaches = {}, []
    for folder, _, names in os.walk(src):
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            here = folder_of(os.path.relpath(folder, src))
            with open(path, encoding="utf-8") as text:
                for line in text:
                    match = INCLUDE.match(line)
                    if not match or not os.path.exists(os.path.join(src, match.group(1))):
                        continue
                    there = folder_of(os.path.dirname(match.group(1)))
                    if there == here:
                        continue
                    if nested(there, here) and match.group(1) == door_of(there):
                        continue
                    edges.setdefault(here, {}).setdefault(there, os.path.relpath(path, src))
                    if match.group(1).endswith("_internal.h"):
                        reaches.append(f"{os.path.relpath(path, src)} includes {match.group(1)}")
    return edges, reaches


def circles(edges):
    """Tarjan's strongly connected components with more than one folder."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in edges.get(node, {}):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    edges, reaches = edges_of(src)
    failed = False
    for component in circles(edges):
        failed = True
        print("circle between folders: " + ", ".join(component))
        for a in component:
            for b in component:
                if b in edges.get(a, {}):
                    print(f"  {a} -> {b} (first in {edges[a][b]})")
    for reach in reaches:
        failed = True
        print("a private header reached from another folder: " + reach)
    if not failed:
        print(f"{len(edges)} folders, {sum(len(v) for v in edges.values())} links between them, no circle")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
