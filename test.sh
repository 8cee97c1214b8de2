#!/usr/bin/env bash
# Runs the fuzz targets for a fixed number of inputs, then builds the default and sanitize presets
# and runs every test in each, the engine and plug-in tests also with each variant of the decorrelation
# passes and the residual decoder that the processor has; the end says which were tested and skipped.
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

tested=() skipped=()
for preset in default sanitize; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    # The engine and plug-in tests with each variant of the decorrelation passes forced in turn, and
    # the residual decoder a processor of that kind runs (scalar up to SSE4.1, avx2 from AVX2 on);
    # then every test with the ones the processor picks. A variant the processor lacks would give
    # way to another, so it is skipped and named as skipped.
    in_use=build/$preset/tests/talvern_variants_in_use
    for variant in scalar sse41 avx2 avx512; do
        case $variant in scalar | sse41) residuals=scalar ;; *) residuals=avx2 ;; esac
        ran=$(TALVERN_DECORR=$variant TALVERN_RESIDUALS=$residuals "$in_use")
        if [ "$ran" != "$variant $residuals" ]; then
            echo "== $preset, decorrelation passes $variant, residual decoder $residuals: SKIPPED, the processor lacks one of them (it would run ${ran% *} and ${ran#* })"
            skipped+=("$preset: $variant/$residuals")
            continue
        fi
        echo "== $preset, decorrelation passes $variant, residual decoder $residuals"
        log=build/$preset/variants-$variant.log
        if ! TALVERN_DECORR=$variant TALVERN_RESIDUALS=$residuals ctest --preset "$preset" -j "$jobs" \
            -L '^(engine|plugin)$' >"$log" 2>&1; then
            cat "$log"
            exit 1
        fi
        grep 'tests passed' "$log"
        tested+=("$preset: $variant/$residuals")
    done
    ran=$("$in_use")
    echo "== $preset, every test, with the variants the processor picks: decorrelation passes ${ran% *}, residual decoder ${ran#* }"
    ctest --preset "$preset" -j "$jobs"
done
joined() { if [ $# -eq 0 ]; then echo none; else printf '%s, ' "$@" | sed 's/, $//'; fi; }
echo "== variants tested (decorrelation passes/residual decoder): $(joined "${tested[@]}")"
echo "== variants skipped, which this processor lacks: $(joined "${skipped[@]}")"
