#!/usr/bin/env bash
# Runs one fuzz target of the fuzzing build (make fuzz): run.sh <build dir> <target|list> <seconds> [libFuzzer options]
# The committed corpus test/fuzz/corpus/<target> seeds the run; new inputs go to <build dir>/fuzz-work/<target>,
# crashing inputs to <build dir>/fuzz-crashes/; SECONDS=0 runs nothing. With MERGE=1 the run is followed by libFuzzer's merge, which keeps
# in the committed corpus the smallest set of inputs that covers what both directories cover.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1 target=$2 seconds=${3:-600}
shift $(( $# < 3 ? $# : 3 ))
exe=$build/test/fuzz/fuzz
if [ "$target" = list ]; then
    # Without a target the executable lists them and exits with 2: the listing is the answer, not a failure.
    { ORRINDEL_FUZZ_TARGET= "$exe" 2>&1 || [ $? = 2 ]; } | sed 1d
    exit 0
fi
corpus=test/fuzz/corpus/$target
work=$build/fuzz-work/$target
mkdir -p "$corpus" "$work" "$build/fuzz-crashes"
opts=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=60 -print_final_stats=1
      -artifact_prefix="$build/fuzz-crashes/$target-")
if [ -f "test/fuzz/dict/$target.dict" ]; then
    opts+=(-dict="test/fuzz/dict/$target.dict")
fi
export ORRINDEL_FUZZ_TARGET=$target
# Per-target sanitizer settings, ahead of any the caller gives. psbt_rpc allocates thousands of small JSON values per
# input, and recording 30 frames for each allocation took a tenth of its time: its reports show two frames of the
# allocating stack (replaying the crash input in the test build shows them all); what is detected stays the same.
case $target in
    psbt_rpc) export ASAN_OPTIONS=malloc_context_size=2${ASAN_OPTIONS:+:$ASAN_OPTIONS} ;;
esac
# Stack traces name functions and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
# SECONDS=0 skips the run (with MERGE=1: only minimise what earlier runs found).
if [ "$seconds" != 0 ]; then
    nice -n 10 "$exe" "${opts[@]}" "$@" "$work" "$corpus"
fi
if [ "${MERGE:-0}" = 1 ]; then
    merged=$(mktemp -d)
    trap 'rm -rf "$merged"' EXIT
    nice -n 10 "$exe" -merge=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 "$merged" "$corpus" "$work"
    rm -f "$corpus"/*
    cp "$merged"/* "$corpus"/
    echo "run.sh: $corpus holds $(ls "$corpus" | wc -l) inputs"
fi
