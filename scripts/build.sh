#!/usr/bin/env bash
# Configures and builds one tree.
# Usage: scripts/build.sh [release|debug|sanitize|main] [build dir] [targets...]
#   main: the release build of only what the main job runs (`kelvora`, the demo services and,
#         with KELVORA_DESKTOP=ON, the window): no test suites, so no test packages needed.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=${2:-build}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_TESTS=ON -DKELVORA_DESKTOP=ON) ;;
  debug) dir=${2:-build-debug}; flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVORA_TESTS=ON -DKELVORA_DESKTOP=ON) ;;
  # The GTK window is left out under the sanitizers (GTK and WebKit keep caches that leak checks
  # report); its tests run in the normal build.
  sanitize) dir=${2:-build-asan}; flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON -DKELVORA_TESTS=ON -DKELVORA_DESKTOP=OFF) ;;
  main) dir=${2:-build}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_TESTS=OFF -DKELVORA_DEMO=ON
                              "-DKELVORA_DESKTOP=${KELVORA_DESKTOP:-OFF}") ;;
  *) echo "usage: $0 [release|debug|sanitize|main] [dir] [targets...]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DKELVORA_WERROR=ON "${flags[@]}" >/dev/null
shift 2 2>/dev/null || shift $#
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
