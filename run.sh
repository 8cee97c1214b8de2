#!/usr/bin/env bash
# Builds the plug-in if needed and prints its version.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
build/default/tools/talvern-version
