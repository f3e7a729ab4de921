#!/usr/bin/env bash
# Installs what is missing, builds from nothing, and runs every test twice: a normal build
# with warnings as errors, and a build under AddressSanitizer + UndefinedBehaviorSanitizer.
# The normal build is also packaged as a .deb, installed, run and removed again. At the end
# (also when a phase fails) it prints how long each phase took: wall time, CPU time (user +
# system of everything the phase ran) and the machine's load average when the phase ended.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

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
print_phases() {
  children_cpu
  rm -f "$times_file"
  ((${#phase_rows[@]})) || return 0
  echo
  echo "Phase                   wall     CPU (user+sys)  load (1/5/15 min)"
  printf '%s\n' "${phase_rows[@]}"
  awk -v s="$script_start" -v e="$(date +%s.%N)" -v c="$cpu" \
    'BEGIN { w = e - s; printf "%-22s %5d:%02d %8.1f s\n", "total", w / 60, w % 60, c }'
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
phase "normal tests" normal_tests
phase "package check" scripts/package-check.sh build
phase "sanitizer build" scripts/build.sh sanitize build-asan
phase "sanitizer tests" sanitizer_tests
if [[ -x scripts/fuzz.sh ]]; then
  phase "fuzz build" scripts/fuzz.sh --build-only
  phase "fuzz runs" scripts/fuzz.sh 20
fi
