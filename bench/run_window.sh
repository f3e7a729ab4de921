#!/usr/bin/env bash
# Time from process start to the window's first frames: `kelvora` (or the binary given) is
# started ROUNDS times with KELVORA_WINDOW_PROBE; each run writes the moments of the window's
# first frame, the page's load and the first frame after it, the moment the probe (polling
# every 20 ms) found the page's text, and the moment its snapshot of the page was taken; then
# it closes itself. Without a display it runs under a virtual one (Xvfb).
#
#   bench/run_window.sh [rounds=10] [binary=build/kelvora]
#
# With KELVORA_WINDOW_PROFILE=1 it also prints the medians of the moments each run noted on
# its way (the window's probe marks and the page's own performance entries).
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
readable = t.get("marks", {}).get("page readable")  # the poll that found the page's text
print(*[(v - start) if v else float("nan")
        for v in (t["windowFirstFrameAt"], t["pageFirstFrameAt"], readable, t["readyAt"])])
PY
  cp "$work/run.json" "$work/run-$i.json"
  echo "$start" >"$work/start-$i"
done
python3 - "$work/times" "$rounds" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
names = ["window's first frame", "first frame after the page loaded", "page text readable",
         "snapshot of it taken (probe)"]
print(f"{sys.argv[2]} runs, milliseconds from process start:")
for i, name in enumerate(names):
    col = sorted(r[i] for r in rows)
    print(f"  {name:36s} median {statistics.median(col):7.1f}   min {col[0]:7.1f}   max {col[-1]:7.1f}")
PY
# The profile: the medians of the moments each run noted on its way (the window's marks and the
# page's own timings), in the order they came.
[ -n "${KELVORA_WINDOW_PROFILE:-}" ] || exit 0
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
seen = {}
for i in range(1, rounds + 1):
    start = int(open(f"{work}/start-{i}").read()) / 1e6
    t = json.load(open(f"{work}/run-{i}.json"))
    moments = dict(t.get("marks", {}))
    for e in t.get("page", []):
        name = e["name"].replace("app://kelvora/", "")
        if e["type"] == "navigation":
            moments["page: navigation start"] = e["at"]
            if e.get("responseEndAt"): moments["page: index.html received"] = e["responseEndAt"]
            if e.get("domInteractiveAt"): moments["page: document parsed"] = e["domInteractiveAt"]
        elif e["type"] == "resource":
            moments[f"page: {name} received"] = e.get("responseEndAt", e["at"] + e["ms"])
        elif e["type"] in ("mark", "paint"):
            moments[f"page: {name}"] = e["at"]
    for k, v in moments.items():
        seen.setdefault(k, []).append(v - start)
print("profile, medians in milliseconds from process start (runs that noted the moment):")
for name, col in sorted(seen.items(), key=lambda kv: statistics.median(kv[1])):
    print(f"  {name:44s} {statistics.median(col):7.1f}   ({len(col)})")
PY
