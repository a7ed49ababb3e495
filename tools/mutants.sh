#!/usr/bin/env bash
# Applies each planted fault of tests/mutants/*.txt alone to a scratch copy of the tree, rebuilds
# it incrementally, runs the suite without the end-to-end scripts, and lists the mutants that no
# test caught. Ends with "N killed, M survived".
#
#   tools/mutants.sh [-j JOBS] [-w WORKERS] [-k] [PATTERN]
#     -j JOBS     build and ctest jobs of each worker (default: nproc / WORKERS, at least 2)
#     -w WORKERS  scratch copies that take mutants in parallel (default: nproc / 4, at least 1)
#     -k          keep the scratch copies and say where they are
#     PATTERN     only the mutants whose name contains PATTERN
# Exit status: 0 when every mutant was killed, 1 when some survived, 2 when the catalogue or the
# unmutated tree is broken (a `from` not found exactly once, a build or test that fails as is).
set -euo pipefail

cores=$(nproc 2>/dev/null || echo 2)
workers=$((cores / 4 > 0 ? cores / 4 : 1))
jobs=
keep=0
while getopts "j:w:k" option; do
    case $option in
        j) jobs=$OPTARG ;;
        w) workers=$OPTARG ;;
        k) keep=1 ;;
        *) echo "usage: $0 [-j JOBS] [-w WORKERS] [-k] [PATTERN]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
pattern=${1:-}
[ -n "$jobs" ] || jobs=$((cores / workers > 2 ? cores / workers : 2))

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zantcomm-mutants.XXXXXX")
if [ "$keep" -eq 1 ]; then
    trap 'echo "scratch copies kept in $scratch"' EXIT
else
    trap 'rm -rf "$scratch"' EXIT
fi

# mutant_tool TREE list | check | apply INDEX | restore INDEX
mutant_tool() {
    /usr/bin/env python3 - "$catalogue" "$1" "$pattern" "${@:2}" <<'PY'
import glob, os, sys

catalogue, tree, pattern, command = sys.argv[1:5]
index = int(sys.argv[5]) if len(sys.argv) > 5 else -1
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

all_blocks = [b for path in sorted(glob.glob(f"{catalogue}/*.txt")) for b in blocks_of(path)
              if pattern in b["mutant"]]

def text(value):
    return value.replace("\\n", "\n")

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
            print(f"{b['where']}: {b['mutant']}: {b['file']}: {why}", file=sys.stderr)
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
        os.replace(path + ".unmutated", path)
        os.utime(path)   # newer than the mutant's objects, so the next build takes it again
PY
}

# The tracked files as they are now, uncommitted changes included, without any build.
mkdir -p "$scratch/tree"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 -I{} find {} -maxdepth 0 -type f -print0 |
    tar --null -T - -cf -) | tar -C "$scratch/tree" -xf -
# The catalogue as copied, so that changes to the tree during a run do not move its indexes.
catalogue=$scratch/tree/tests/mutants

if ! mutant_tool "$scratch/tree" check; then
    echo "the catalogue does not match the tree" >&2
    exit 2
fi
mutant_tool "$scratch/tree" list >"$scratch/list"
total=$(wc -l <"$scratch/list")
[ "$workers" -le "$total" ] || workers=$((total > 0 ? total : 1))

# Worker W: its own copy of the tree and build; takes the mutants whose index is W modulo the
# number of workers; writes one result line each ("killed|survived|broken<TAB>name<TAB>by").
worker() {
    local w=$1 dir=$scratch/worker$1
    local tree=$dir/tree build=$dir/build
    mkdir -p "$dir"
    cp -a "$scratch/tree" "$tree"
    cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/cmake.log" 2>&1 ||
        { echo "worker $w: cmake failed" >&2; cat "$dir/cmake.log" >&2; return 2; }
    cmake --build "$build" -j "$jobs" >"$dir/build.log" 2>&1 ||
        { echo "worker $w: the unmutated tree does not build" >&2; tail -40 "$dir/build.log" >&2; return 2; }
    suite() {
        ctest --test-dir "$build" -j "$jobs" -E '^e2e_' --stop-on-failure --timeout 120 >"$dir/ctest.log" 2>&1
    }
    suite || { echo "worker $w: the suite fails on the unmutated tree:" >&2; tail -20 "$dir/ctest.log" >&2; return 2; }
    while IFS=$'\t' read -r index name file; do
        [ $((index % workers)) -eq "$w" ] || continue
        mutant_tool "$tree" apply "$index"
        if ! cmake --build "$build" -j "$jobs" >"$dir/build.log" 2>&1; then
            printf 'broken\t%s (%s)\t\n' "$name" "$file"
        elif suite; then
            printf 'survived\t%s (%s)\t\n' "$name" "$file"
        else
            local by
            by=$(grep -m1 -oE '[0-9]+ - [^ ]+ \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$dir/ctest.log" |
                sed -E 's/^[0-9]+ - //; s/ \(.*//' || true)
            printf 'killed\t%s\t%s\n' "$name" "$by"
        fi
        mutant_tool "$tree" restore "$index"
    done <"$scratch/list" >"$dir/results"
}

echo "$total mutants, $workers workers of $jobs jobs, in $scratch"
pids=()
for ((w = 0; w < workers; w++)); do
    worker "$w" &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || exit 2

killed=0 survived=0 broken=0
survivors=()
while IFS=$'\t' read -r result name by; do
    case $result in
        killed) echo "killed: $name${by:+ (by $by)}"; killed=$((killed + 1)) ;;
        survived) echo "SURVIVED: $name"; survivors+=("$name"); survived=$((survived + 1)) ;;
        broken) echo "does not build: $name"; broken=$((broken + 1)) ;;
    esac
done < <(cat "$scratch"/worker*/results)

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
