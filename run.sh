#!/usr/bin/env bash
# Decodes WavPack files to WAV through the plug-in, building it first when needed.
#
#   ./run.sh                  writes the demo stream out/demo.wv and decodes it to out/demo.wav
#   ./run.sh [options] FILE.wv...   runs talvern-decode with these arguments (./run.sh --help lists them)
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=$root/build/default
decoder=$build/tools/decode/talvern-decode
writer=$build/tools/wvwrite/talvern-wvwrite

"$root/scripts/setup.sh"
(
    cd "$root"
    mkdir -p out
    if ! { cmake --preset default && cmake --build --preset default -j "$(nproc)" --target talvern-decode talvern-wvwrite; } \
        >out/build.log 2>&1; then
        tail -n 30 out/build.log >&2
        echo "run.sh: the build failed; the whole log is in out/build.log" >&2
        exit 1
    fi
)

if [ $# -gt 0 ]; then
    exec "$decoder" "$@"
fi

demo=$root/out/demo.wv
"$writer" --demo "$demo"
"$decoder" --info "$demo"
echo
"$decoder" -f "$demo"
echo "The WAV is $root/out/demo.wav"
