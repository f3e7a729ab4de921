#!/usr/bin/env bash
# Clean-clone timings of the README's two commands, with a cold compiler cache:
#   bench/ci_times.sh ci    clones the repository (this checkout's HEAD) into a fresh temporary
#                           folder and runs `.ci/run` there as CI does (CI=true, no standard
#                           input), with ccache pointed at an empty temporary cache; prints the
#                           phase table of scripts/test.sh, the whole wall time and the load.
#   bench/ci_times.sh run   the same fresh clone and empty cache for `KELVORA_NO_WINDOW=1
#                           scripts/run.sh`: prints when the first downloaded file arrived in
#                           out/Music (and its name) and when the run ended.
#   bench/ci_times.sh both  ci, then run (the default).
# Packages already installed stay installed: on a fresh machine the installing phase comes on
# top. Nothing of the clone is kept unless KEEP=1 (its folder is printed). The log of each run
# is in the clone's folder; the script's exit status is that of the last command timed.
set -uo pipefail
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
what=${1:-both}

load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }
since() { awk -v s="$1" -v e="$(now)" 'BEGIN { w = e - s; printf "%d:%02d (%.0f s)", w / 60, w % 60, w }'; }

fresh_clone() {
  tmp=$(mktemp -d /tmp/kelvora-times.XXXXXX)
  git clone -q "$repo" "$tmp/kelvora"
  mkdir -p "$tmp/ccache"
  export CCACHE_DIR=$tmp/ccache
  echo "clone: $tmp/kelvora at $(git -C "$tmp/kelvora" log --oneline -1)"
}
cleanup() {
  if [[ -n ${KEEP:-} ]]; then
    echo "kept: $tmp"
  else
    rm -rf "$tmp"
  fi
}

time_ci() {
  fresh_clone
  local start status
  echo "ci: start, load $(load)"
  start=$(now)
  (cd "$tmp/kelvora" && CI=true bash .ci/run </dev/null >"$tmp/ci.log" 2>&1)
  status=$?
  echo "ci: exit status $status after $(since "$start"), load $(load)"
  # The phase table is the end of the log.
  sed -n '/^Phase /,$p' "$tmp/ci.log"
  if ((status)); then
    echo "--- last lines of the log:"
    tail -n 40 "$tmp/ci.log"
  fi
  KEEP=${KEEP:-$( ((status)) && echo 1)} cleanup
  return $status
}

time_run() {
  fresh_clone
  local start status first="" pid
  echo "run: start, load $(load)"
  start=$(now)
  (cd "$tmp/kelvora" && KELVORA_NO_WINDOW=1 scripts/run.sh </dev/null >"$tmp/run.log" 2>&1) &
  pid=$!
  # A file counts once it is complete: the download writes *.part and renames it at the end.
  while kill -0 "$pid" 2>/dev/null; do
    if [[ -z $first ]]; then
      f=$(find "$tmp/kelvora/out/Music" -type f \( -name '*.mp3' -o -name '*.m4a' -o -name '*.flac' -o -name '*.wav' \) \
            2>/dev/null | head -n 1)
      if [[ -n $f ]]; then
        first=$f
        echo "run: first file after $(since "$start"), load $(load): ${f#"$tmp/kelvora/"}"
      fi
    fi
    sleep 0.5
  done
  wait "$pid"
  status=$?
  echo "run: exit status $status after $(since "$start"), load $(load)"
  if [[ -z $first ]]; then
    # The whole album can land between two looks just before the run ends: the earliest file's
    # time of change is then its arrival.
    first=$(find "$tmp/kelvora/out/Music" -type f \( -name '*.mp3' -o -name '*.m4a' -o -name '*.flac' -o -name '*.wav' \) \
              -printf '%T@ %p\n' 2>/dev/null | sort -n | head -n 1)
    if [[ -n $first ]]; then
      awk -v s="$start" -v e="${first%% *}" -v f="${first#* }" -v t="$tmp/kelvora/" \
        'BEGIN { w = e - s; sub(t, "", f); printf "run: first file after %d:%02d (%.0f s), by its time of change: %s\n", w / 60, w % 60, w, f }'
    else
      echo "run: no file arrived"
    fi
  fi
  grep -E '^(bootstrap|Demo services|No display)' "$tmp/run.log" || true
  if ((status)); then
    echo "--- last lines of the log:"
    tail -n 40 "$tmp/run.log"
  fi
  KEEP=${KEEP:-$( ((status)) && echo 1)} cleanup
  return $status
}

case "$what" in
  ci) time_ci ;;
  run) time_run ;;
  both) time_ci; time_run ;;
  *) echo "usage: $0 [ci|run|both]" >&2; exit 2 ;;
esac
