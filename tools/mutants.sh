#!/usr/bin/env bash
# Applies each planted fault of tests/mutants/*.txt alone to a scratch copy of the tree, rebuilds
# it incrementally, runs the tests without the end-to-end scripts whose programs the fault changed,
# and lists the mutants that no test caught, and for the others the tests that failed as ctest
# recorded them. Ends with "N killed, M survived".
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
# A skipped test sees no mutant: one whose server cannot be had fails the run instead.
export ZANTCOMM_TESTS_NEED_SERVERS=1
# Ninja decides what to rebuild in a fraction of make's time; make where it is missing.
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zantcomm-mutants.XXXXXX")
if [ "$keep" -eq 1 ]; then
    trap 'echo "scratch copies kept in $scratch"' EXIT
else
    trap 'rm -rf "$scratch"' EXIT
fi

# mutant_tool TREE list | check | apply INDEX | restore INDEX
tool() { python3 "$scratch/tree/tools/mutants.py" "$@"; }
mutant_tool() { tool "$catalogue" "$1" "$pattern" "${@:2}"; }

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

# Worker W: its own copy of the tree and build; takes the next mutant no worker has claimed (a
# claim is a folder: mkdir is atomic), so that a worker given quick mutants takes more; writes one result line each ("killed|survived|broken<TAB>name<TAB>by").
# A mutant's build makes only what the tests use, and only the tests whose programs it changed
# run (tools/mutants.py select): the rest run the very bytes that passed on the unmutated tree.
worker() {
    local w=$1 dir=$scratch/worker$1
    local tree=$dir/tree build=$dir/build
    mkdir -p "$dir"
    cp -a "$scratch/tree" "$tree"
    # Debug information only slows the links; the code is the suite's -O2 all the same.
    cmake -S "$tree" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >"$dir/cmake.log" 2>&1 ||
        { echo "worker $w: cmake failed" >&2; cat "$dir/cmake.log" >&2; return 2; }
    cmake --build "$build" -j "$jobs" >"$dir/build.log" 2>&1 ||
        { echo "worker $w: the unmutated tree does not build" >&2; tail -40 "$dir/build.log" >&2; return 2; }
    local targets=   # make's targets are not its files: it builds them all
    [ ${#generator[@]} -eq 0 ] || targets=$(tool targets "$build")
    suite() {   # [ctest's selection]
        rm -f "$build/Testing/Temporary/LastTestsFailed.log"
        ctest --test-dir "$build" -j "$jobs" -E '^e2e_' --stop-on-failure --timeout 120 "$@" >"$dir/ctest.log" 2>&1
    }
    suite || { echo "worker $w: the suite fails on the unmutated tree:" >&2; tail -20 "$dir/ctest.log" >&2; return 2; }
    tool select "$build" "$dir/baseline.json" >/dev/null
    while IFS=$'\t' read -r index name file; do
        mkdir "$scratch/claims/$index" 2>/dev/null || continue
        local started=$SECONDS chosen by
        mutant_tool "$tree" apply "$index"
        # shellcheck disable=SC2086 # the targets are words
        if ! (cd "$build" && cmake --build . -j "$jobs" ${targets:+--target $targets}) >"$dir/build.log" 2>&1; then
            printf 'broken\t%s (%s)\t\n' "$name" "$file"
            mutant_tool "$tree" restore "$index"
            continue
        fi
        chosen=$(tool select "$build" "$dir/baseline.json") || { echo "worker $w: no choice of tests" >&2; return 2; }
        local built=$SECONDS
        if [ -z "$chosen" ] || suite -I "0,0,0,$chosen"; then
            printf 'survived\t%s (%s)\t\n' "$name" "$file"
        elif by=$(tool killers "$build") && [ -n "$by" ]; then
            printf 'killed\t%s\t%s\n' "$name" "$by"
        else   # not killed by nothing: a ctest that failed without a failed test is a broken run
            printf 'broken\t%s (%s): ctest failed with no test failed\t\n' "$name" "$file"
        fi
        mutant_tool "$tree" restore "$index"
        # Where the time goes (kept with -k): build seconds, test seconds, tests chosen, mutant.
        printf '%s\t%s\t%s\t%s\n' $((built - started)) $((SECONDS - built)) "$(tr , '\n' <<<"$chosen" | grep -c .)" \
            "$name" >>"$dir/times"
    done <"$scratch/list" >"$dir/results"
}

mkdir "$scratch/claims"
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
        broken) echo "broken: $name"; broken=$((broken + 1)) ;;
    esac
done < <(cat "$scratch"/worker*/results)

if [ "$survived" -gt 0 ]; then
    echo "survivors:"
    printf '  %s\n' "${survivors[@]}"
fi
if [ "$broken" -gt 0 ]; then
    echo "$broken mutants broken: their replacement does not build, or ctest failed without a test failing"
fi
echo "$killed killed, $survived survived"
[ "$broken" -eq 0 ] || exit 2
[ "$survived" -eq 0 ]
