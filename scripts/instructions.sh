#!/usr/bin/env bash
# Instructions per decoded sample, counted by callgrind over the benchmark driver's decode alone
# (binding the codec and reading every PCM byte through ReadBytes in 4096-byte reads; writing the
# stream beforehand is not counted). Ir / (frames x channels).
#
#   scripts/instructions.sh [-b BUILD_DIR] [-s SECONDS] [-u] [-a] [KIND...]
#
# -u: count WavpackUnpackSamples alone (4096-sample requests) instead of the codec's ReadBytes.
# -a: also list the functions that execute the most instructions, per kind.
# Defaults: build/default, 5 seconds of audio, every kind of talvern_bench_decode --list.
# TALVERN_DECORR=scalar|sse41|avx2|avx512 in the environment counts that variant of the decorrelation
# passes (valgrind's processor has SSE4.1 and AVX2, not AVX-512), TALVERN_RESIDUALS=scalar|avx2 that
# of the residual decoder; by default the best ones.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default seconds=5 unpack= annotate=
while getopts b:s:ua option; do
    case $option in
    b) build=$OPTARG ;;
    s) seconds=$OPTARG ;;
    u) unpack=--unpack ;;
    a) annotate=1 ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-s SECONDS] [-u] [-a] [KIND...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

driver=$build/bench/talvern_bench_decode
if [ ! -x "$driver" ]; then
    echo "missing $driver: build it with cmake --build $build --target talvern_bench_decode" >&2
    exit 1
fi
command -v valgrind >/dev/null || { echo "missing valgrind: apt-get install valgrind" >&2; exit 1; }
if [ $# -gt 0 ]; then kinds=("$@"); else mapfile -t kinds < <("$driver" --list | awk '{ print $1 }'); fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

printf '%-16s %10s %14s %10s\n' kind samples Ir Ir/sample
for kind in "${kinds[@]}"; do
    "$driver" --write "$kind" "$scratch/$kind.wv" "$seconds" >/dev/null
    out=$scratch/$kind.callgrind
    result=$(valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
        '--toggle-collect=*measured_decode*' "$driver" $unpack "$scratch/$kind.wv" 2>/dev/null)
    read -r _ frames _ channels <<<"$result"
    ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$out")
    awk -v k="$kind" -v f="$frames" -v c="$channels" -v ir="$ir" \
        'BEGIN { printf "%-16s %10d %14d %10.1f\n", k, f * c, ir, ir / (f * c) }'
    if [ -n "$annotate" ]; then
        callgrind_annotate --inclusive=no "$out" 2>/dev/null |
            awk '/file:function/ { list = 1; next } list && /^-+$/ { if (open) exit; open = 1; next } open && NF' |
            sed 's/ \[[^]]*\]$//' | head -12
        echo
    fi
done
echo "(valgrind --tool=callgrind on $build, $seconds s of audio per kind${unpack:+, WavpackUnpackSamples only}, decorrelation passes: ${TALVERN_DECORR:-best variant}, residual decoder: ${TALVERN_RESIDUALS:-best variant})"
