#!/usr/bin/env bash
# Decoding time of talvern-decode against Debian's `flac -d` on the same audio, both writing WAV.
# Each stream kind is written by the benchmark driver, decoded to WAV by talvern-decode and encoded
# with flac at its default level; then the two decoders run alternately and the medians are compared.
#
#   scripts/compare-flac.sh [-b BUILD_DIR] [-n RUNS] [-s SECONDS] [KIND | FILE.wv]...
#
# Defaults: build/default, 21 runs each, 60 seconds of audio, the kind stereo16_5terms.
# Kinds: build/default/bench/talvern_bench_decode --list (float streams have no FLAC twin);
# an existing FILE.wv is compared as it is. TALVERN_DECORR=scalar|sse41|avx2|avx512 in the environment
# times that variant of the decorrelation passes, TALVERN_RESIDUALS=scalar|avx2 that of the residual
# decoder; by default the best ones the processor has.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default runs=21 seconds=60
while getopts b:n:s: option; do
    case $option in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    s) seconds=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-n RUNS] [-s SECONDS] [KIND...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
kinds=("${@:-stereo16_5terms}")

driver=$build/bench/talvern_bench_decode
decoder=$build/tools/decode/talvern-decode
for tool in "$driver" "$decoder"; do
    if [ ! -x "$tool" ]; then
        echo "missing $tool: build it with cmake --build $build --target talvern_bench_decode talvern-decode" >&2
        exit 1
    fi
done
command -v flac >/dev/null && command -v metaflac >/dev/null || { echo "missing flac: apt-get install flac" >&2; exit 1; }
command -v python3 >/dev/null || { echo "missing python3: apt-get install python3" >&2; exit 1; }

scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/compare-flac.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# One run of the command: its wall time and its CPU time (user + system), in microseconds. The
# CPU time is the steadier figure on a busy machine, and counts every thread (talvern-decode takes
# its MD5 on a second one, flac -d is single-threaded). The
# kernel's accounting of the child is read to the microsecond (the shell's `time` rounds to the
# millisecond, a few per cent of these runs).
run_us() {
    python3 -c '
import os, sys, time
start = time.perf_counter()
pid = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ,
                      file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
_, status, usage = os.wait4(pid, 0)
wall = time.perf_counter() - start
print(int(wall * 1e6), int((usage.ru_utime + usage.ru_stime) * 1e6))
sys.exit(os.waitstatus_to_exitcode(status))' "$@"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-16s %7s | %9s %9s %6s | %9s %9s %6s\n' kind seconds "flac wall" "talvern" ratio "flac cpu" "talvern" ratio
for kind in "${kinds[@]}"; do
    case $kind in float*) echo "$kind: FLAC holds no floating-point audio; skipped" >&2; continue ;; esac
    name=$(basename "$kind" .wv)
    wv=$scratch/$name.wv wav=$scratch/$name.wav fl=$scratch/$name.flac
    if [ -f "$kind" ]; then
        cp "$kind" "$wv"
    else
        "$driver" --write "$kind" "$wv" "$seconds" >/dev/null
    fi
    "$decoder" -q -f -o "$wav" "$wv"
    # WAV chunks that FLAC does not keep (JUNK, fact) only draw warnings.
    flac -s -f -o "$fl" "$wav" 2>"$scratch/flac.log" || { cat "$scratch/flac.log" >&2; exit 1; }

    # Both decoders must deliver the same PCM before their times mean anything.
    "$decoder" -q -f --raw -o "$scratch/talvern.raw" "$wv"
    flac -s -d -f --force-raw-format --endian=little --sign=signed -o "$scratch/flac.raw" "$fl"
    cmp -s "$scratch/talvern.raw" "$scratch/flac.raw" || { echo "$kind: the decoders disagree" >&2; exit 1; }

    flac_runs=() talvern_runs=()
    run_us flac -s -d -f -o "$scratch/out-flac.wav" "$fl" >/dev/null
    run_us "$decoder" -q -f -o "$scratch/out-talvern.wav" "$wv" >/dev/null
    for ((i = 0; i < runs; i++)); do
        flac_runs+=("$(run_us flac -s -d -f -o "$scratch/out-flac.wav" "$fl")")
        talvern_runs+=("$(run_us "$decoder" -q -f -o "$scratch/out-talvern.wav" "$wv")")
    done
    flac_wall=$(printf '%s\n' "${flac_runs[@]}" | cut -d' ' -f1 | median)
    flac_cpu=$(printf '%s\n' "${flac_runs[@]}" | cut -d' ' -f2 | median)
    talvern_wall=$(printf '%s\n' "${talvern_runs[@]}" | cut -d' ' -f1 | median)
    talvern_cpu=$(printf '%s\n' "${talvern_runs[@]}" | cut -d' ' -f2 | median)
    audio=$(metaflac --show-total-samples --show-sample-rate "$fl" | paste -sd' ' | awk '{ printf "%.1f", $1 / $2 }')
    awk -v k="$name" -v s="$audio" -v fw="$flac_wall" -v tw="$talvern_wall" -v fc="$flac_cpu" -v tc="$talvern_cpu" \
        'BEGIN { printf "%-16s %7s | %7.1fms %7.1fms %6.2f | %7.1fms %7.1fms %6.2f\n", k, s, fw / 1000, tw / 1000, tw / fw, fc / 1000, tc / 1000, tc / fc }'
done
echo "(medians of $runs alternating runs each; ratio = talvern-decode / flac -d; decorrelation passes: ${TALVERN_DECORR:-best variant}, residual decoder: ${TALVERN_RESIDUALS:-best variant}; $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg))"
