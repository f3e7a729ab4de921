#!/usr/bin/env bash
# The main job, offline: builds Kelvora, starts the demo services (every outside service, with
# a small built-in catalogue) and installs the stand-in download engine and its stand-in script
# runtime from the demo release host. With a display it opens the Kelvora window on the demo album (press download and watch
# it arrive); without one it downloads the album with `kelvora get`. Files land in out/Music.
#
#   scripts/run.sh [link|album|playlist|artist|track|podcast|slow] [kelvora get options...]
#   (default: the demo album; KELVORA_NO_WINDOW=1 uses `kelvora get` even with a display)
#   scripts/run.sh serve [kelvora serve options...]
#   (the browser UI on the demo services: open the address it prints; Ctrl+C ends it)
set -euo pipefail
cd "$(dirname "$0")/.."
# Without a display (or with KELVORA_NO_WINDOW) the window is neither built nor its packages
# installed; `serve` needs the player's plugins but no window either.
window=OFF
groups=(core)
if [ "${1:-}" = serve ]; then
  groups+=(playback)
elif [ -z "${KELVORA_NO_WINDOW:-}" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  window=ON
  groups+=(playback window)
fi
scripts/bootstrap.sh "${groups[@]}"
# A tree that `scripts/build.sh release` made (with the tests) is reused as it is; otherwise the
# tree holds only the main job's programs.
build_kind=main
grep -qs '^KELVORA_TESTS:BOOL=ON' build/CMakeCache.txt && build_kind=release
KELVORA_DESKTOP=$window scripts/build.sh "$build_kind" build kelvora kelvora-fakes fake-yt-dlp fake-qjs >/dev/null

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

echo "Demo services are up. Installing the download engine and its script runtime from the demo release host..."
./build/kelvora call engine_ensure '{}' 2>/dev/null
echo
if [ "${1:-}" = serve ]; then
  shift
  # The page opens on the demo album, as the window does.
  KELVORA_OPEN=${links[album]} ./build/kelvora serve "$@"
  exit 0
fi

# A kind of the demo catalogue (album, playlist, artist, track, podcast, slow) stands for its link.
link=${1:-album}
[ -n "${links[$link]:-}" ] && link=${links[$link]}
shift || true

if [ -z "${KELVORA_NO_WINDOW:-}" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] \
    && ./build/kelvora --help | grep -q 'opens its window'; then
  echo "Opening the Kelvora window on $link"
  KELVORA_OPEN=$link KELVORA_DOWNLOAD_DIR=$out/Music ./build/kelvora
  echo
  echo "Files:"
  find "$out/Music" -type f 2>/dev/null | sort
  exit 0
fi

[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && echo "No display here: downloading with kelvora get instead of the window."
./build/kelvora get "$link" --to "$out/Music" "$@"
echo
echo "Files:"
find "$out/Music" -type f | sort
echo
echo "To use Kelvora in a browser on the demo services, run: scripts/run.sh serve"
echo "and open the address it prints."
