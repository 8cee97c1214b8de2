#!/usr/bin/env bash
# A longer fuzzing campaign than the fixed runs of test.sh: both targets side by side, each with
# several worker processes (libFuzzer's fork mode, going on after a fault), over a corpus kept
# between campaigns, then a line and branch coverage report of the engine and the plug-in from a
# replay of that corpus, and at the end a summary: executions, coverage, and each input that
# found a fault with the message its check gives.
#
#   scripts/fuzz-campaign.sh [SECONDS_PER_TARGET [WORKERS_PER_TARGET]]
#
# Defaults: one hour, half the cores per target. Everything is under build/fuzz-campaign:
# campaign/corpus/<target>/ (kept; delete it to start afresh), campaign/artifacts/ (inputs that
# found a fault: copy each into fuzz/regressions/<target>/), campaign/<target>.log,
# campaign/coverage.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

seconds=${1:-3600}
workers=${2:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
jobs=$(($(nproc) < 6 ? $(nproc) : 6))
build=build/fuzz-campaign
out=$build/campaign
targets=(engine codec)
limits=(-timeout=20 -rss_limit_mb=4096)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_engine fuzz_codec talvern-fuzz-seeds
mkdir -p "$out/artifacts" "$out/corpus/engine" "$out/corpus/codec"
rm -rf "$out/seeds"
"$build/fuzz/talvern-fuzz-seeds" "$out/seeds" ../shared/corpus

# Inputs stay small (max_len); their control bytes grow a region of the stream past 64 KiB.
# The codec prints one line per refused stream: its standard error is closed (libFuzzer keeps its
# own reports); the summary replays each artifact to show its check's message.
declare -A options=([engine]="" [codec]="-close_fd_mask=2")
pids=()
for target in "${targets[@]}"; do
    "$build/fuzz/fuzz_$target" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -max_len=65536 "${limits[@]}" -dict=fuzz/wavpack.dict \
        ${options[$target]} -artifact_prefix="$out/artifacts/$target-" "$out/corpus/$target" "$out/seeds" \
        >"$out/$target.log" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || true
done

# Coverage: the replay programs built with clang's source coverage run over the final corpus.
# llvm-profdata and llvm-cov come with Debian's llvm, installed here when missing.
coverage=$build-coverage
if ! command -v llvm-profdata >/dev/null || ! command -v llvm-cov >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq llvm >&2 ||
            { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq llvm >&2; } || true
    fi
fi
rm -f "$out/coverage.txt"
if command -v llvm-profdata >/dev/null && command -v llvm-cov >/dev/null; then
    cmake -S . -B "$coverage" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" -DTALVERN_TESTS=OFF -DTALVERN_BENCH=OFF \
        >/dev/null
    cmake --build "$coverage" -j "$jobs" --target fuzz_engine_replay fuzz_codec_replay
    rm -rf "$coverage/profiles"
    mkdir -p "$coverage/profiles"
    for target in "${targets[@]}"; do
        LLVM_PROFILE_FILE="$coverage/profiles/$target-%p.profraw" \
            "$coverage/fuzz/fuzz_${target}_replay" "$out/corpus/$target" "$out/seeds" >/dev/null 2>&1 || true
    done
    llvm-profdata merge -sparse "$coverage"/profiles/*.profraw -o "$coverage/fuzz.profdata"
    llvm-cov report "$coverage/fuzz/fuzz_engine_replay" -object "$coverage/fuzz/fuzz_codec_replay" \
        -object "$coverage/plugin/TalvernAudioCodecWAVPACK.so" -instr-profile="$coverage/fuzz.profdata" \
        "$PWD/decoder" "$PWD/plugin" >"$out/coverage.txt"
    cat "$out/coverage.txt"
fi

# The first line of a replay's output that says what went wrong: a target's check, a sanitizer's
# report, a timeout or running out of memory.
check_message() {
    local target=$1 input=$2
    "$build/fuzz/fuzz_$target" "${limits[@]}" "$input" 2>&1 |
        grep -m1 -E "^fuzz_$target: |ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|ALARM: |out-of-memory" ||
        echo "(the replay shows no fault)"
}

echo
echo "== executions (libFuzzer's last status line of each target)"
for target in "${targets[@]}"; do
    status=$(grep -E '^#[0-9]+:' "$out/$target.log" | tail -1 || true)
    echo "fuzz_$target: ${status:-no status line; see $out/$target.log}"
done
echo "== line coverage of decoder/ and plugin/ (the whole report: $out/coverage.txt)"
if [ -s "$out/coverage.txt" ]; then
    awk 'NR > 2 && NF >= 10 && $1 !~ /^-/ { sub(".*/(decoder|plugin)/", "", $1); print }' "$out/coverage.txt" |
        awk '{ printf "%-28s lines %6s of %5s covered (%s)\n", $1, $8 - $9, $8, $10 }'
else
    echo "no coverage report: llvm-profdata and llvm-cov are missing (Debian package llvm)"
fi
echo "== inputs that found a fault (in $out/artifacts)"
found=0
for artifact in "$out"/artifacts/*; do
    [ -f "$artifact" ] || continue
    found=1
    name=$(basename "$artifact")
    echo "$name: $(check_message "${name%%-*}" "$artifact")"
done
[ "$found" -eq 1 ] || echo "none"
