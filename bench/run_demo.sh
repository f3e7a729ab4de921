#!/usr/bin/env bash
# End to end: the demo album (8 tracks) against the demo services with a bandwidth limit, at
# concurrency 1, 3 and 8; wall time against the sum of every track's transfer and encode time.
#
#   bench/run_demo.sh [bytes-per-second=2000000] [format=mp3]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BENCH=ON >/dev/null
ninja -C build-bench kelvora kelvora-fakes fake-yt-dlp kelvora_end_to_end_compare >/dev/null
build-bench/bench/kelvora_end_to_end_compare "${1:-2000000}" "${2:-mp3}"
