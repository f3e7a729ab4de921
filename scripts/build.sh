#!/usr/bin/env bash
# Configures and builds one tree.
# Usage: scripts/build.sh [release|debug|sanitize|main] [build dir] [targets...]
#   main: a quick build of only what the main job runs (`kelvora`, the demo services and, with
#         KELVORA_DESKTOP=ON, the window): no test suites, so no test packages needed; -Og
#         (a third quicker to compile than -O2, and fast enough for the demo); warnings are shown,
#         not errors (the other kinds check them). `release` afterwards on the same folder
#         compiles it again at -O2, with the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
compiler=
werror=ON
# CMake keeps flags given once in its cache: the optimised kinds name theirs (CMake's defaults).
optimised=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG")
case "$kind" in
  release) dir=${2:-build}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${optimised[@]}" -DKELVORA_TESTS=ON -DKELVORA_DESKTOP=ON) ;;
  debug) dir=${2:-build-debug}; flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVORA_TESTS=ON -DKELVORA_DESKTOP=ON) ;;
  # The GTK window is left out under the sanitizers (GTK and WebKit keep caches that leak checks
  # report); its tests run in the normal build. Built with clang, unoptimised, with line tables
  # (reports keep function, file and line): clang compiles this tree in about half GCC's time at
  # -O0, and the sanitizers are the same. GCC's warnings are checked in the other builds.
  sanitize) dir=${2:-build-asan}; compiler=clang++; export CC=clang CXX=clang++
            flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"
                   -DKELVORA_SANITIZE=ON -DKELVORA_TESTS=ON -DKELVORA_DESKTOP=OFF) ;;
  main) dir=${2:-build}; werror=OFF
        flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG"
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG" -DKELVORA_TESTS=OFF -DKELVORA_DEMO=ON
               "-DKELVORA_DESKTOP=${KELVORA_DESKTOP:-OFF}") ;;
  *) echo "usage: $0 [release|debug|sanitize|main] [dir] [targets...]" >&2; exit 2 ;;
esac
# A tree this script configured for another compiler is configured afresh (CMake keeps the first).
if [[ -n ${compiler:-} && -f $dir/CMakeCache.txt ]] &&
   ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$compiler\$" "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
# KELVORA_UNITY=ON|OFF in the environment: batched (unity) compiling, kept by the tree until set again.
[[ -n ${KELVORA_UNITY:-} ]] && flags+=("-DKELVORA_UNITY=$KELVORA_UNITY")
cmake -S . -B "$dir" -G Ninja "-DKELVORA_WERROR=$werror" "${flags[@]}" >/dev/null
shift 2 2>/dev/null || shift $#
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
