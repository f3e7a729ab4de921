#!/usr/bin/env bash
# Configures and builds one tree.
# Usage: scripts/build.sh [release|debug|sanitize] [build dir] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=${2:-build}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  debug) dir=${2:-build-debug}; flags=(-DCMAKE_BUILD_TYPE=Debug) ;;
  # The GTK window is left out under the sanitizers (GTK and WebKit keep caches that leak checks
  # report); its tests run in the normal build.
  sanitize) dir=${2:-build-asan}; flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON -DKELVORA_DESKTOP=OFF) ;;
  *) echo "usage: $0 [release|debug|sanitize] [dir]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DKELVORA_WERROR=ON "${flags[@]}" >/dev/null
shift 2 2>/dev/null || shift $#
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
