#!/usr/bin/env bash
# Builds and runs the audio comparisons in build-bench (release): Opus and WAV to FLAC against
# flac -2 and ffmpeg, MP3 against ffmpeg's libmp3lame, and the peak memory of one encode of a
# 10-minute and a long source against ffmpeg's.
#   bench/run_audio.sh [--only opus|wav|mp3|memory] [rounds=3] [long-minutes=60] [long-rounds=rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BENCH=ON >/dev/null
ninja -C build-bench kelvora kelvora_audio_compare
build-bench/bench/kelvora_audio_compare "$@"
