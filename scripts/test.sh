#!/usr/bin/env bash
# Installs what is missing, builds from nothing, and runs every test twice: a normal build
# with warnings as errors, and a build under AddressSanitizer + UndefinedBehaviorSanitizer.
# The normal build is also packaged as a .deb, installed, run and removed again. At the end
# (also when a phase fails) it prints how long each phase took: wall time, CPU time (user +
# system of everything the phase ran) and the machine's load average when the phase ended.
# The sanitizer and fuzz builds run beside the tests at a lower priority ("beside" in the
# table), so the cores stay busy while tests wait on processes, servers and the browser.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Every tree here is built from nothing (or nearly): compile in batches (CMakeLists.txt). A tree
# keeps the setting; KELVORA_UNITY=OFF in the environment builds file by file.
export KELVORA_UNITY=${KELVORA_UNITY:-ON}

phase_rows=()
times_file=$(mktemp)
# CPU seconds (user + system) of the finished children of this shell so far, into $cpu (the
# builtin `times` runs in this shell: in a command substitution it would see no children).
children_cpu() {
  times >"$times_file"
  cpu=$(awk 'END { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%.1f", t }' \
    "$times_file")
}
# phase NAME COMMAND...: runs the command as one timed phase. (A shell function run as COMMAND
# runs without `set -e`: let its last command carry its status.)
phase() {
  local name=$1 start cpu0 status=0
  shift
  echo "== $name"
  start=$(date +%s.%N)
  children_cpu
  cpu0=$cpu
  "$@" || status=$?
  children_cpu
  phase_rows+=("$(awk -v n="$name" -v s="$start" -v e="$(date +%s.%N)" -v c0="$cpu0" -v c1="$cpu" \
    -v l="$(cut -d' ' -f1-3 /proc/loadavg)" -v st="$status" \
    'BEGIN { w = e - s; printf "%-22s %5d:%02d %8.1f s   %-16s %s", n, w / 60, w % 60, c1 - c0, l, (st ? "FAILED" : "") }')")
  return "$status"
}
# A phase beside the others: phase_bg NAME COMMAND... starts it in a session of its own (so its
# CPU time is not counted in the phases it overlaps, and it can be stopped as a whole), at nice
# 10; phase_wait NAME waits for it, prints its output and adds its row.
bg_dir=$(mktemp -d)
bg_cpu=0
bg_file() { echo "$bg_dir/${1// /_}"; }
phase_bg() {
  local name=$1 f
  shift
  f=$(bg_file "$name")
  echo "== $name (beside the next phases; its output follows when it ends)"
  date +%s.%N >"$f.start"
  setsid --fork bash -c 'f=$1; shift; echo $$ >"$f.pid"
    nice -n 10 /usr/bin/time -o "$f.time" -f "%U %S" "$@" >"$f.log" 2>&1
    s=$?; date +%s.%N >"$f.end"; echo $s >"$f.status"' _ "$f" "$@" </dev/null
}
phase_wait() {
  local name=$1 f status c
  f=$(bg_file "$name")
  until [[ -f $f.status ]]; do
    if ! kill -0 "$(cat "$f.pid" 2>/dev/null)" 2>/dev/null && [[ ! -f $f.status ]]; then
      echo 1 >"$f.status"
      date +%s.%N >"$f.end"
    fi
    sleep 1
  done
  status=$(cat "$f.status")
  echo "== $name (ended)"
  cat "$f.log"
  c=$(awk '{ printf "%.1f", $1 + $2 }' "$f.time" 2>/dev/null || echo 0)
  bg_cpu=$(awk -v a="$bg_cpu" -v b="$c" 'BEGIN { printf "%.1f", a + b }')
  phase_rows+=("$(awk -v n="$name" -v s="$(cat "$f.start")" -v e="$(cat "$f.end")" -v c="$c" \
    -v l="$(cut -d' ' -f1-3 /proc/loadavg)" -v st="$status" \
    'BEGIN { w = e - s; printf "%-22s %5d:%02d %8.1f s   %-16s beside %s", n, w / 60, w % 60, c, l, (st ? "FAILED" : "") }')")
  rm -f "$f.pid"
  return "$status"
}
stop_bg() {
  local p
  for p in "$bg_dir"/*.pid; do
    [[ -f $p ]] && kill -- "-$(cat "$p")" 2>/dev/null
  done
  rm -rf "$bg_dir"
}
print_phases() {
  stop_bg
  children_cpu
  rm -f "$times_file"
  ((${#phase_rows[@]})) || return 0
  echo
  echo "Phase                   wall     CPU (user+sys)  load (1/5/15 min)"
  printf '%s\n' "${phase_rows[@]}"
  awk -v s="$script_start" -v e="$(date +%s.%N)" -v c="$cpu" -v b="$bg_cpu" \
    'BEGIN { w = e - s; printf "%-22s %5d:%02d %8.1f s\n", "total", w / 60, w % 60, c + b }'
}
script_start=$(date +%s.%N)
trap print_phases EXIT

normal_tests() { (cd build && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300); }
sanitizer_tests() {
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600)
}

phase installing scripts/bootstrap.sh
phase "normal build" scripts/build.sh release build
phase_bg "sanitizer build" scripts/build.sh sanitize build-asan
phase "normal tests" normal_tests
phase "package check" scripts/package-check.sh build
phase_wait "sanitizer build"
phase_bg "fuzz build" scripts/fuzz.sh --build-only
phase "sanitizer tests" sanitizer_tests
phase_wait "fuzz build"
phase "fuzz runs" scripts/fuzz.sh 20
