#!/usr/bin/env bash
# Builds kelvora and shows it working: its help and one command of the command table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/build.sh release build >/dev/null
./build/kelvora --help
echo
echo '$ kelvora call dirs'
./build/kelvora call dirs
