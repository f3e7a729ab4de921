#!/usr/bin/env bash
# Installs what is missing, builds from nothing, and runs every test twice: a normal build
# with warnings as errors, and a build under AddressSanitizer + UndefinedBehaviorSanitizer.
# The normal build is also packaged as a .deb, installed, run and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
jobs=$(nproc)

echo "== normal build"
scripts/build.sh release build
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300)

echo "== Debian package of the normal build"
scripts/package-check.sh build

echo "== sanitizer build"
scripts/build.sh sanitize build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600)

if [[ -x scripts/fuzz.sh ]]; then
  echo "== short fuzz runs"
  scripts/fuzz.sh 20
fi
