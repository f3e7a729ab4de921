#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) in build-fuzz and runs each
# for about SECONDS seconds (default 20). Seeds are generated with ffmpeg; crashes land in
# build-fuzz/artifacts/ and make the script fail.
#   scripts/fuzz.sh [SECONDS]
#   scripts/fuzz.sh --build-only   (builds the targets and runs nothing)
# KELVORA_FUZZ_BUILD names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${KELVORA_FUZZ_BUILD:-build-fuzz}

# -O1 with line tables, the usual flags of fuzzing builds: quicker to compile than -O2 (this
# build runs beside the sanitizer tests and competes with them for the cores).
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DKELVORA_FUZZ=ON -DKELVORA_SANITIZE=ON -DKELVORA_TESTS=OFF ${KELVORA_UNITY:+"-DKELVORA_UNITY=$KELVORA_UNITY"} \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
ninja -C "$build" -j "$(nproc)" fuzzers
[[ $seconds == --build-only ]] && exit 0

# Seeds: tiny real files of every container the targets read, plus any committed ones.
seeds="$build/seeds"
mkdir -p "$seeds/audio_mp4" "$seeds/audio_decode" "$build/artifacts"
if command -v ffmpeg >/dev/null; then
  gen() { ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=$1:duration=0.05" "${@:2}" || true; }
  gen 44100 -c:a aac "$seeds/audio_mp4/tail.m4a"
  gen 44100 -c:a aac -movflags +faststart "$seeds/audio_mp4/front.m4a"
  gen 44100 -c:a aac -movflags +frag_keyframe+empty_moov "$seeds/audio_mp4/fragmented.m4a"
  gen 48000 -c:a libopus "$seeds/audio_decode/a.webm"
  gen 44100 -c:a libmp3lame "$seeds/audio_decode/a.mp3"
  gen 44100 -c:a libvorbis "$seeds/audio_decode/a.ogg"
  gen 44100 -c:a flac "$seeds/audio_decode/a.flac"
  gen 22050 -c:a pcm_s16le "$seeds/audio_decode/a.wav"
  cp "$seeds/audio_mp4/tail.m4a" "$seeds/audio_decode/a.m4a"
fi

# One libFuzzer process per target, as many at a time as there are cores (each runs on one
# core, so every target still gets its SECONDS of a whole core), reported in name order.
fuzz_one() {
  local name=$1 fuzzer=$2
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [[ -d $seeds/$name ]] && dirs+=("$seeds/$name")
  [[ -d fuzz/corpus/$name ]] && dirs+=("fuzz/corpus/$name")
  "$fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=16384 \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 "${dirs[@]}" 2>"$build/$name.log"
}
names=()
running=0
for fuzzer in "$build"/fuzz/fuzz_*; do
  [[ -x $fuzzer ]] || continue
  name=$(basename "$fuzzer")
  name=${name#fuzz_}
  names+=("$name")
  if ((running >= $(nproc))); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== fuzz $name for ${seconds}s"
  rm -f "$build/$name.status"
  (if fuzz_one "$name" "$fuzzer"; then echo 0; else echo $?; fi >"$build/$name.status") &
  running=$((running + 1))
done
wait

status=0
for name in "${names[@]}"; do
  if [[ $(cat "$build/$name.status" 2>/dev/null) != 0 ]]; then
    tail -n 40 "$build/$name.log"
    echo "fuzz: $name failed; the input is in $build/artifacts/"
    status=1
  else
    echo "== fuzz $name"
    grep -E "stat::number_of_executed_units|cov:" "$build/$name.log" | tail -n 2 || true
  fi
done
exit $status
