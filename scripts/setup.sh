#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need, when they are missing.
set -euo pipefail

packages=(cmake g++ clang pkgconf libgtest-dev libbenchmark-dev libsndfile1-dev libflac-dev libssl-dev libclang-rt-14-dev sox flac valgrind)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >&2
