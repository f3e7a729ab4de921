#!/usr/bin/env bash
# Builds and runs the audio comparisons in build-bench (release): FLAC against flac -2, MP3
# against ffmpeg's libmp3lame, and the peak memory of one encode.
#   bench/run_audio.sh [flac-seconds=300] [mp3-seconds=300] [memory-seconds=600] [rounds=3]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BENCH=ON >/dev/null
ninja -C build-bench kelvora kelvora_audio_compare
build-bench/bench/kelvora_audio_compare "$@"
