#!/usr/bin/env bash
# Runs the fuzz targets for a fixed number of inputs, then builds the default and sanitize presets
# and runs every test in each, the engine and plug-in tests also with each decorrelation variant.
# `./test.sh fuzz` runs the fuzz targets only.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh

jobs=$(nproc)
# Fuzzing: each target runs a fixed number of inputs from a fixed seed over the seed corpus, the two
# side by side. Any fault leaves its input in build/fuzz/run/artifacts; copy it into
# fuzz/regressions/<target>/ and it becomes a test of the presets below.
echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzz_run=build/fuzz/run
rm -rf "$fuzz_run"
mkdir -p "$fuzz_run/artifacts"
build/fuzz/fuzz/talvern-fuzz-seeds "$fuzz_run/seeds" ../shared/corpus
declare -A fuzz_runs=([engine]=120000 [codec]=90000) fuzz_pids
# The codec prints one line per refused stream: its standard error is closed (libFuzzer keeps
# its own reports); replay an artifact with build/default/fuzz/fuzz_codec_replay to see a failed check.
declare -A fuzz_options=([engine]="" [codec]="-close_fd_mask=2")
# Address-space randomisation makes libFuzzer's choices differ from run to run; without it a run
# is repeatable.
fuzz_fixed=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    fuzz_fixed=(setarch "$(uname -m)" -R)
fi
for target in engine codec; do
    mkdir -p "$fuzz_run/$target"
    "${fuzz_fixed[@]}" build/fuzz/fuzz/fuzz_$target -seed=1 -runs="${fuzz_runs[$target]}" -reload=0 -max_len=65536 -timeout=20 \
        -dict=fuzz/wavpack.dict -rss_limit_mb=4096 ${fuzz_options[$target]} -print_final_stats=1 \
        -artifact_prefix="$fuzz_run/artifacts/$target-" "$fuzz_run/$target" "$fuzz_run/seeds" \
        >"$fuzz_run/$target.log" 2>&1 &
    fuzz_pids[$target]=$!
done
fuzz_failed=0
for target in engine codec; do
    if wait "${fuzz_pids[$target]}"; then
        grep -w DONE "$fuzz_run/$target.log" | sed "s/^/fuzz_$target: /"
    else
        echo "fuzz_$target FAILED; log: $fuzz_run/$target.log" >&2
        tail -40 "$fuzz_run/$target.log" >&2
        fuzz_failed=1
    fi
done
if [ "$fuzz_failed" -ne 0 ]; then
    exit 1
fi
if [ "${1:-}" = fuzz ]; then
    exit 0
fi

for preset in default sanitize; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    # The engine and plug-in tests with each variant of the decorrelation passes forced in turn (one
    # the processor lacks gives way to the best it has); then every test with the one it picks.
    for variant in scalar sse41 avx2 avx512; do
        echo "== $preset, decorrelation passes: $variant"
        log=build/$preset/decorrelation-$variant.log
        if ! TALVERN_DECORR=$variant ctest --preset "$preset" -j "$jobs" -L '^(engine|plugin)$' >"$log" 2>&1; then
            cat "$log"
            exit 1
        fi
        grep 'tests passed' "$log"
    done
    ctest --preset "$preset" -j "$jobs"
done
