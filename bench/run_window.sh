#!/usr/bin/env bash
# Time from process start to the window's first frames: `kelvora` (or the binary given) is
# started ROUNDS times with KELVORA_WINDOW_PROBE; each run writes the moments of the window's
# first frame, the page's load and the first frame after it, and closes itself. Without a
# display it runs under a virtual one (Xvfb).
#
#   bench/run_window.sh [rounds=10] [binary=build/kelvora]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}
binary=${2:-build/kelvora}
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x1000x24" "$0" "$rounds" "$binary"
fi
[ -x "$binary" ] || scripts/build.sh release build "$(basename "$binary")" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KELVORA_DATA_DIR=$work/data
# One run first so that the page's process and the shader caches exist, as on a used machine.
KELVORA_WINDOW_PROBE=$work/warm "$binary" >/dev/null 2>&1 || true

: >"$work/times"
for i in $(seq "$rounds"); do
  start=$(date +%s%N)
  KELVORA_WINDOW_PROBE=$work/run "$binary" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  python3 - "$start" "$work/run.json" >>"$work/times" <<'PY'
import json, sys
start = int(sys.argv[1]) / 1e6
t = json.load(open(sys.argv[2]))
print(*[(t[k] - start) if t[k] else float("nan") for k in ("windowFirstFrameAt", "pageFirstFrameAt", "readyAt")])
PY
done
python3 - "$work/times" "$rounds" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
names = ["window's first frame", "first frame after the page loaded", "page text readable (probe)"]
print(f"{sys.argv[2]} runs, milliseconds from process start:")
for i, name in enumerate(names):
    col = sorted(r[i] for r in rows)
    print(f"  {name:36s} median {statistics.median(col):7.1f}   min {col[0]:7.1f}   max {col[-1]:7.1f}")
PY
