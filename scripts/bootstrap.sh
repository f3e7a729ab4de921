#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, by group:
#   core      building `kelvora` and the demo services, and the main job without a window
#   playback  what the player loads at run time (the window and `kelvora serve` play audio)
#   window    building and showing the desktop window
#   tests     the test suites, the checks of the Debian package, the sanitizer and fuzz builds
#   browser   the page's tests in Chromium, under a virtual display
#   scripts/bootstrap.sh [GROUP...]    (no group: all of them)
# Idempotent and non-interactive: packages already present are skipped, and the package lists
# are refreshed at most once per run.
set -euo pipefail

core=(
  cmake ninja-build g++ pkg-config ccache lld
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libicu-dev
  libfmt-dev libcpp-httplib-dev libbrotli-dev libsodium-dev libsodium23 zlib1g-dev
  # unpacking update packages
  tar gzip
  # audio (FFmpeg's libraries are opened at run time)
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libmp3lame-dev libebur128-dev
  # the player of `kelvora serve` and media controls, linked by `kelvora`
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libglib2.0-dev
)
playback=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav)
window=(libgtk-4-dev libwebkitgtk-6.0-dev dbus-daemon)
tests=(
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  flac ffmpeg python3-mutagen curl time bc desktop-file-utils zsh dbus-daemon
  # the Debian package and its checks
  dpkg-dev file appstream
  # the follow timer's units are checked with systemd-analyze
  systemd
)
browser=(brotli chromium xvfb xauth dbus dbus-x11)

groups=("$@")
((${#groups[@]})) || groups=(core playback window tests browser)
packages=()
for g in "${groups[@]}"; do
  case "$g" in
    core) packages+=("${core[@]}") ;;
    playback) packages+=("${playback[@]}") ;;
    window) packages+=("${window[@]}") ;;
    tests) packages+=("${tests[@]}") ;;
    browser) packages+=("${browser[@]}") ;;
    *) echo "bootstrap: no group '$g' (core, playback, window, tests, browser)" >&2; exit 2 ;;
  esac
done

# The page build needs node and npm; the machine's own Node.js (with its npm) is used when present.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "bootstrap: all packages present (${groups[*]})"
