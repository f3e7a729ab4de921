#!/usr/bin/env bash
# The main job, offline: builds Kelvora, starts the demo services (every outside service, with
# a small built-in catalogue), installs the stand-in download engine from the demo release
# host, and downloads the demo album with `kelvora get`. The tagged files land in out/Music.
#
#   scripts/run.sh [link|album|playlist|artist|track|podcast] [kelvora get options...]
#   (default: the demo album)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh release build kelvora kelvora-fakes fake-yt-dlp >/dev/null

out=$PWD/out
mkdir -p "$out"
export KELVORA_DATA_DIR=$out/data
fifo=$(mktemp -u); mkfifo "$fifo"
# The services run until their standard input closes (when this script ends).
exec 3<> >(:)
./build/kelvora-fakes <&3 >"$fifo" &
fakes=$!
trap 'kill $fakes 2>/dev/null || true; rm -f "$fifo"' EXIT
exec 4<"$fifo"
read -r hostmap <&4
declare -A links
while read -r kind link <&4 && [ -n "$kind" ]; do links[$kind]=$link; done
export KELVORA_HOST_MAP=$hostmap

echo "Demo services are up. Installing the download engine from the demo release host..."
./build/kelvora call engine_ensure '{}' 2>/dev/null
echo
# A kind of the demo catalogue (album, playlist, artist, track, podcast) stands for its link.
link=${1:-album}
[ -n "${links[$link]:-}" ] && link=${links[$link]}
shift || true
./build/kelvora get "$link" --to "$out/Music" "$@"
echo
echo "Files:"
find "$out/Music" -type f | sort
