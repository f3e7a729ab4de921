#!/usr/bin/env bash
# Builds the Linux update package from a built tree: kelvora-VERSION-linux-ARCH.tar.gz, holding
# the folder kelvora-VERSION/ as `cmake --install` lays it out (bin/kelvora and its files).
# docs/updates.md says how to sign it and publish it.
# Usage: scripts/package.sh [build dir] [output dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-$build/package}
version=$(sed -n 's/^project(kelvora VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(uname -m)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/kelvora-$version" >/dev/null
mkdir -p "$out"
package="$out/kelvora-$version-linux-$arch.tar.gz"
tar -czf "$package" -C "$stage" "kelvora-$version"
echo "$package"
