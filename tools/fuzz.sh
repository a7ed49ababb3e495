#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz (each *_fuzz.cpp) with clang in its own build
# folder, then runs them all at once, each from its corpus in tests/fuzz/corpus/NAME/ for the
# given time. New inputs go to a scratch folder, never into the tree; an input that fails a
# target is kept in the build folder under artifacts/ and named in the report.
#
#   tools/fuzz.sh [SECONDS]      default 60 (or $ZANTCOMM_FUZZ_SECONDS); $JOBS builds in parallel
#
# Exit status: 0 when every target ran its time without a failure, or when clang or its fuzzer
# runtime is missing (skipped, and said); 1 when a target failed; 2 when the build failed.
set -euo pipefail

seconds=${1:-${ZANTCOMM_FUZZ_SECONDS:-60}}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZANTCOMM_FUZZ_BUILD:-$root/build-fuzz}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zantcomm-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: skipped, clang++ is not installed (Debian: apt-get install clang)"
    exit 0
fi
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$scratch/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$scratch/probe.cpp" -o "$scratch/probe" 2>"$scratch/probe.log"; then
    echo "fuzz: skipped, clang's libFuzzer runtime is missing (Debian: the libclang-rt-dev of this clang)"
    exit 0
fi

targets=()
for source in "$root"/tests/fuzz/*_fuzz.cpp; do
    [ -e "$source" ] && targets+=("$(basename "$source" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no targets in tests/fuzz"
    exit 0
fi

echo "fuzz: building ${targets[*]} in $build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DZANTCOMM_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "$jobs" --target "${targets[@]}"; } >"$scratch/build.log" 2>&1; then
    tail -n 40 "$scratch/build.log"
    echo "fuzz: the build failed"
    exit 2
fi

mkdir -p "$build/artifacts"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
pids=()
for target in "${targets[@]}"; do
    corpus=$root/tests/fuzz/corpus/$target
    mkdir -p "$scratch/$target"
    seeds=()
    [ -d "$corpus" ] && seeds=("$corpus")
    "$build/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" "$scratch/$target" "${seeds[@]}" \
        >"$scratch/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$target.log" | grep -o '[0-9]*$' || true)
        corpus=$root/tests/fuzz/corpus/$target
        seeded=$([ -d "$corpus" ] && echo "from $(ls "$corpus" | wc -l) seeds" || echo "without a corpus")
        echo "fuzz: $target passed: ${runs:-?} inputs in ${seconds} s, $seeded"
    else
        failed=1
        echo "fuzz: $target FAILED; the log ends:"
        tail -n 30 "$scratch/$target.log"
        ls "$build/artifacts/$target-"* 2>/dev/null | sed 's/^/fuzz: failing input kept: /' || true
    fi
done
exit $failed
