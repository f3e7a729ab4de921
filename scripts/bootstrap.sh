#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive: packages already present are skipped, and the
# package lists are refreshed at most once per run.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev clang-format
  # core libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libicu-dev
  libfmt-dev libcpp-httplib-dev libbrotli-dev libsodium-dev libsodium23 zlib1g-dev
  # unpacking update packages
  tar gzip
  # audio
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libmp3lame-dev libebur128-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  flac ffmpeg python3-mutagen curl time bc ccache desktop-file-utils zsh
  # the Debian package and its checks
  dpkg-dev file appstream
  # the follow timer's units are checked with systemd-analyze
  systemd
  # desktop window, playback, media controls
  libgtk-4-dev libwebkitgtk-6.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libglib2.0-dev dbus-daemon
  # page build and browser / window tests
  brotli chromium xvfb xauth dbus dbus-x11
)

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
echo "bootstrap: all packages present"
