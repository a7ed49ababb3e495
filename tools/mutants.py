#!/usr/bin/env python3
"""The planted-fault catalogue (tests/mutants/*.txt) and the choice of tests for tools/mutants.sh.

  mutants.py CATALOGUE TREE PATTERN list | check | apply INDEX | restore INDEX
  mutants.py select BUILD BASELINE        print the numbers of the ctest tests that can see
                                          what the last build changed (BASELINE: the built
                                          files' digests on the unmutated tree, made when absent)
  mutants.py targets BUILD                the files of the build that those tests use
  mutants.py killers BUILD                the tests ctest's own record says failed last
"""
import glob
import hashlib
import json
import os
import subprocess
import sys

KEYS = ("mutant", "file", "from", "to")


def blocks_of(path):
    found, block = [], {}
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.rstrip("\n")
        where = f"{path}:{number}"
        if line.startswith("#"):
            continue
        if not line.strip():
            if block:
                found.append(block)
            block = {}
            continue
        key, sep, value = line.partition(":")
        key = key.strip()
        if not sep or key not in KEYS:
            sys.exit(f"{where}: not 'mutant:', 'file:', 'from:' or 'to:': {line}")
        if key in block:
            sys.exit(f"{where}: '{key}:' again in one block (is a blank line missing?)")
        if not block:
            block["where"] = where
        block[key] = value.lstrip(" \t")   # values may be aligned after their key
    if block:
        found.append(block)
    for b in found:
        missing = [k for k in KEYS if k not in b]
        if missing:
            sys.exit(f"{b['where']}: the block lacks {', '.join(missing)}")
    return found


def text(value):
    """A value as source text: backslash-n is a newline, two backslashes are one; any other
    backslash stands for itself."""
    out, i = [], 0
    while i < len(value):
        pair = value[i:i + 2]
        if pair == "\\n":
            out.append("\n")
            i += 2
        elif pair == "\\\\":
            out.append("\\")
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def catalogue_command(catalogue, tree, pattern, command, index):
    blocks = [b for path in sorted(glob.glob(f"{catalogue}/*.txt")) for b in blocks_of(path)
              if pattern in b["mutant"]]
    if command == "list":
        for i, b in enumerate(blocks):
            print(f"{i}\t{b['mutant']}\t{b['file']}")
        return 0
    if command == "check":
        bad = 0
        for b in blocks:
            try:
                count = open(f"{tree}/{b['file']}", encoding="utf-8").read().count(text(b["from"]))
            except OSError as e:
                count, why = 0, str(e)
            else:
                why = f"`from` found {count} times, not once"
            if count != 1:
                print(f"{b['where']}: {b['mutant']}: {b['file']}: {why}", file=sys.stderr)
                bad += 1
        return 1 if bad else 0
    b = blocks[index]
    path = f"{tree}/{b['file']}"
    if command == "apply":
        source = open(path, encoding="utf-8").read()
        open(path + ".unmutated", "w", encoding="utf-8").write(source)
        open(path, "w", encoding="utf-8").write(source.replace(text(b["from"]), text(b["to"]), 1))
    else:
        os.replace(path + ".unmutated", path)
        os.utime(path)   # newer than the mutant's objects, so the next build takes it again
    return 0


def ctest_tests(build):
    """The tests of the mutant run, as ctest numbers them: all but the end-to-end scripts."""
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    return [(number, t) for number, t in enumerate(json.loads(listing)["tests"], 1)
            if not t["name"].startswith("e2e_")]


def built_files(build, tests):
    """What the tests run from the build (programs, and programs handed to them as arguments),
    and the modules in it that a program may load by name."""
    inside = os.path.abspath(build) + "/"
    files = {word for _, t in tests for word in t.get("command", []) if word.startswith(inside)}
    files |= set(glob.glob(f"{inside}**/*.so", recursive=True))
    return sorted(f for f in files if os.path.isfile(f))


def digest(path, cache):
    """A file's SHA-256, remembered by its size and time: a build rewrites the file it links, so
    an unchanged time means unchanged bytes."""
    stat = os.stat(path)
    key = f"{stat.st_size}:{stat.st_mtime_ns}"
    if cache.get(path, {}).get("key") != key:
        cache[path] = {"key": key, "sha256": hashlib.sha256(open(path, "rb").read()).hexdigest()}
    return cache[path]["sha256"]


def select(build, baseline_path):
    """A test whose programs are byte for byte those of the unmutated build cannot see the
    mutant; one that runs nothing from the build (a script over the sources) always runs."""
    tests = ctest_tests(build)
    files = built_files(build, tests)
    state = json.load(open(baseline_path)) if os.path.exists(baseline_path) else None
    cache = state["cache"] if state else {}
    now = {f: digest(f, cache) for f in files}
    if state is None:
        state = {"baseline": now, "cache": cache}
    changed = {f for f in files if now[f] != state["baseline"].get(f)}
    modules = [os.path.basename(f).encode() for f in changed if f.endswith(".so")]
    inside = os.path.abspath(build) + "/"
    chosen = []
    for number, t in tests:
        words = [w for w in t.get("command", []) if w.startswith(inside)]
        if not words or changed.intersection(words) or loads_any(words[0], modules):
            chosen.append(str(number))
    json.dump(state, open(baseline_path, "w"))
    print(",".join(chosen))
    return 0


def loads_any(program, modules):
    """Whether a program names one of the modules, as a program that loads one by name must."""
    if not modules:
        return False
    data = open(program, "rb").read()
    return any(m in data for m in modules)


def targets(build):
    """The files that select() looks at, as the build names them: all a mutant's build needs."""
    print(" ".join(os.path.relpath(f, build) for f in built_files(build, ctest_tests(build))))
    return 0


def killers(build):
    """The failed tests as ctest recorded them ("NUMBER:NAME" a line), whatever their failure:
    a status, a signal, a timeout."""
    record = f"{build}/Testing/Temporary/LastTestsFailed.log"
    try:
        lines = open(record, encoding="utf-8", errors="replace").read().split("\n")
    except OSError:
        return 0
    print(", ".join(line.partition(":")[2] for line in lines if ":" in line))
    return 0


def main(argv):
    if argv[1] == "select":
        return select(argv[2], argv[3])
    if argv[1] == "targets":
        return targets(argv[2])
    if argv[1] == "killers":
        return killers(argv[2])
    catalogue, tree, pattern, command = argv[1:5]
    return catalogue_command(catalogue, tree, pattern, command, int(argv[5]) if len(argv) > 5 else -1)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
