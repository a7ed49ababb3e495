#!/usr/bin/env bash
# Applies each planted fault of tests/mutants/catalogue.txt alone to a scratch copy of the tree,
# rebuilds it incrementally, runs the suite without the end-to-end scripts, and lists the
# mutants that no test caught. Ends with "N killed, M survived".
#
#   tools/mutants.sh [-j JOBS] [-k] [PATTERN]
#     -j JOBS   parallel build and ctest jobs (default: nproc)
#     -k        keep the scratch copy and say where it is
#     PATTERN   only the mutants whose name contains PATTERN
# Exit status: 0 when every mutant was killed, 1 when some survived, 2 when the catalogue or the
# unmutated tree is broken (a `from` not found exactly once, a build or test that fails as is).
set -euo pipefail

jobs=$(nproc 2>/dev/null || echo 2)
keep=0
while getopts "j:k" option; do
    case $option in
        j) jobs=$OPTARG ;;
        k) keep=1 ;;
        *) echo "usage: $0 [-j JOBS] [-k] [PATTERN]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
pattern=${1:-}

root=$(cd "$(dirname "$0")/.." && pwd)
catalogue=$root/tests/mutants/catalogue.txt
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zantcomm-mutants.XXXXXX")
if [ "$keep" -eq 1 ]; then
    trap 'echo "scratch copy kept in $scratch"' EXIT
else
    trap 'rm -rf "$scratch"' EXIT
fi

# mutant_tool list | check | apply INDEX | restore INDEX, on the scratch copy.
mutant_tool() {
    /usr/bin/env python3 - "$catalogue" "$scratch/tree" "$pattern" "$@" <<'PY'
import sys

catalogue, tree, pattern, command = sys.argv[1:5]
index = int(sys.argv[5]) if len(sys.argv) > 5 else -1

def blocks():
    found, block, line_no = [], {}, 0
    for number, raw in enumerate(open(catalogue, encoding="utf-8"), 1):
        line = raw.rstrip("\n")
        if line.startswith("#"):
            continue
        if not line.strip():
            if block:
                found.append(block)
            block = {}
            continue
        key, sep, value = line.partition(":")
        if not sep or key.strip() not in ("mutant", "file", "from", "to"):
            sys.exit(f"{catalogue}:{number}: not 'mutant:', 'file:', 'from:' or 'to:': {line}")
        if not block:
            block["line"] = number
        block[key.strip()] = value.lstrip(" \t")   # values may be aligned after their key
    if block:
        found.append(block)
    for b in found:
        missing = [k for k in ("mutant", "file", "from", "to") if k not in b]
        if missing:
            sys.exit(f"{catalogue}:{b['line']}: the block lacks {', '.join(missing)}")
    return [b for b in found if pattern in b["mutant"]]

def text(value):
    return value.replace("\\n", "\n")

all_blocks = blocks()
if command == "list":
    for i, b in enumerate(all_blocks):
        print(f"{i}\t{b['mutant']}\t{b['file']}")
elif command == "check":
    bad = 0
    for b in all_blocks:
        try:
            count = open(f"{tree}/{b['file']}", encoding="utf-8").read().count(text(b["from"]))
        except OSError as e:
            count, why = 0, str(e)
        else:
            why = f"`from` found {count} times, not once"
        if count != 1:
            print(f"{catalogue}:{b['line']}: {b['mutant']}: {b['file']}: {why}", file=sys.stderr)
            bad += 1
    sys.exit(1 if bad else 0)
else:
    b = all_blocks[index]
    path = f"{tree}/{b['file']}"
    if command == "apply":
        source = open(path, encoding="utf-8").read()
        open(path + ".unmutated", "w", encoding="utf-8").write(source)
        open(path, "w", encoding="utf-8").write(source.replace(text(b["from"]), text(b["to"]), 1))
    else:
        import os
        os.replace(path + ".unmutated", path)
        os.utime(path)   # newer than the mutant's objects, so the next build takes it again
PY
}

# The tracked files as they are now, uncommitted changes included, without any build.
mkdir -p "$scratch/tree"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 -I{} find {} -maxdepth 0 -type f -print0 |
    tar --null -T - -cf -) | tar -C "$scratch/tree" -xf -

if ! mutant_tool check; then
    echo "the catalogue does not match the tree" >&2
    exit 2
fi

build=$scratch/build
suite() {
    ctest --test-dir "$build" -j "$jobs" -E '^e2e_' --stop-on-failure --timeout 120 >"$scratch/ctest.log" 2>&1
}
echo "building the unmutated tree in $scratch"
cmake -S "$scratch/tree" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$scratch/cmake.log" 2>&1 ||
    { cat "$scratch/cmake.log" >&2; exit 2; }
cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || { tail -40 "$scratch/build.log" >&2; exit 2; }
suite || { echo "the suite fails on the unmutated tree:" >&2; tail -20 "$scratch/ctest.log" >&2; exit 2; }

killed=0
survived=0
broken=0
survivors=()
while IFS=$'\t' read -r index name file; do
    mutant_tool apply "$index"
    if ! cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1; then
        echo "does not build: $name ($file)"
        broken=$((broken + 1))
    elif suite; then
        echo "SURVIVED: $name ($file)"
        survivors+=("$name")
        survived=$((survived + 1))
    else
        caught=$(grep -m1 -oE '[0-9]+ - [^ ]+ \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$scratch/ctest.log" |
            sed -E 's/^[0-9]+ - //; s/ \(.*//' || true)
        echo "killed: $name${caught:+ (by $caught)}"
        killed=$((killed + 1))
    fi
    mutant_tool restore "$index"
done < <(mutant_tool list)

if [ "$survived" -gt 0 ]; then
    echo "survivors:"
    printf '  %s\n' "${survivors[@]}"
fi
if [ "$broken" -gt 0 ]; then
    echo "$broken mutants do not build: their replacement is not valid code"
fi
echo "$killed killed, $survived survived"
[ "$broken" -eq 0 ] || exit 2
[ "$survived" -eq 0 ]
