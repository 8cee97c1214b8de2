#!/usr/bin/env bash
# A longer fuzzing campaign than the fixed runs of test.sh: both targets side by side, each with
# several worker processes (libFuzzer's fork mode, going on after a fault), over a corpus kept
# between campaigns, then a line and branch coverage report of the engine and the plug-in from a
# replay of that corpus.
#
#   scripts/fuzz-campaign.sh [SECONDS_PER_TARGET [WORKERS_PER_TARGET]]
#
# Defaults: one hour, half the cores per target. Everything is under build/fuzz-campaign:
# corpus/<target>/ (kept; delete it to start afresh), artifacts/ (inputs that found a fault: copy
# each into fuzz/regressions/<target>/), <target>.log, coverage.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

seconds=${1:-3600}
workers=${2:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
build=build/fuzz-campaign
out=$build/campaign

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_engine fuzz_codec talvern-fuzz-seeds
mkdir -p "$out/artifacts" "$out/corpus/engine" "$out/corpus/codec"
rm -rf "$out/seeds"
"$build/fuzz/talvern-fuzz-seeds" "$out/seeds" ../shared/corpus

# The codec prints one line per refused stream: its standard error is closed (libFuzzer keeps its
# own reports); replay an artifact with fuzz_codec_replay of a normal build to see a failed check.
declare -A options=([engine]="" [codec]="-close_fd_mask=2")
pids=()
for target in engine codec; do
    "$build/fuzz/fuzz_$target" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 -dict=fuzz/wavpack.dict \
        ${options[$target]} -artifact_prefix="$out/artifacts/$target-" "$out/corpus/$target" "$out/seeds" \
        >"$out/$target.log" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || true
done

echo "== executions and coverage at the end of each target's run"
for target in engine codec; do
    echo "fuzz_$target: $(grep -E '^#[0-9]+:' "$out/$target.log" | tail -1)"
done
echo "== faults found"
ls "$out/artifacts" 2>/dev/null || true

# Coverage: the replay programs built with clang's source coverage run over the final corpus.
if ! command -v llvm-profdata >/dev/null || ! command -v llvm-cov >/dev/null; then
    echo "no coverage report: llvm-profdata and llvm-cov are missing (Debian package llvm)" >&2
    exit 0
fi
coverage=$build-coverage
cmake -S . -B "$coverage" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" -DTALVERN_TESTS=OFF -DTALVERN_BENCH=OFF \
    >/dev/null
cmake --build "$coverage" -j "$(nproc)" --target fuzz_engine_replay fuzz_codec_replay
rm -rf "$coverage/profiles"
mkdir -p "$coverage/profiles"
for target in engine codec; do
    LLVM_PROFILE_FILE="$coverage/profiles/$target-%p.profraw" \
        "$coverage/fuzz/fuzz_${target}_replay" "$out/corpus/$target" "$out/seeds" >/dev/null 2>&1 || true
done
llvm-profdata merge -sparse "$coverage"/profiles/*.profraw -o "$coverage/fuzz.profdata"
llvm-cov report "$coverage/fuzz/fuzz_engine_replay" -object "$coverage/fuzz/fuzz_codec_replay" \
    -object "$coverage/plugin/TalvernAudioCodecWAVPACK.so" -instr-profile="$coverage/fuzz.profdata" \
    "$PWD/decoder" "$PWD/plugin" | tee "$out/coverage.txt"
