#!/usr/bin/env bash
# End to end: the demo album (8 tracks) through `kelvora get` against the demo services at
# concurrency 1, 3 and 8. The run at concurrency 1 is the serial sum of every track's fetch,
# match and encode; the others show what running tracks side by side buys.
#
#   bench/run_demo.sh [format=mp3]
set -euo pipefail
cd "$(dirname "$0")/.."
format=${1:-mp3}
scripts/build.sh release build kelvora kelvora-fakes fake-yt-dlp >/dev/null
work=$(mktemp -d)
fifo=$work/fifo; mkfifo "$fifo"
exec 3<> >(:)
./build/kelvora-fakes <&3 >"$fifo" &
fakes=$!
trap 'kill $fakes 2>/dev/null || true; rm -rf "$work"' EXIT
exec 4<"$fifo"
read -r hostmap <&4
read -r _ album <&4
export KELVORA_HOST_MAP=$hostmap
declare -A wall
for c in 1 3 8; do
  export KELVORA_DATA_DIR=$work/data-$c
  ./build/kelvora call engine_ensure '{}' >/dev/null 2>&1
  start=$(date +%s.%N)
  ./build/kelvora get "$album" --to "$work/music-$c" --format "$format" --concurrency $c >/dev/null
  end=$(date +%s.%N)
  wall[$c]=$(echo "$end - $start" | bc)
done
printf 'demo album, %s, 8 tracks\n' "$format"
for c in 1 3 8; do
  printf 'concurrency %d: %6.2f s wall  (%.2fx of the serial run)\n' $c "${wall[$c]}" "$(echo "${wall[$c]} / ${wall[1]}" | bc -l)"
done
