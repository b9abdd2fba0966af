#!/usr/bin/env bash
# Runs every fuzz target for a number of executions and prints executions, time and any
# crash with its input saved (move such an input into fuzz/regressions/TARGET/ once fixed).
#   bench/fuzz.sh [RUNS] [TARGET...]      RUNS defaults to 1000000
# Needs the sanitizer build: CC=clang CXX=clang++ BUILD_DIR=build-san scripts/build.sh -DVELMORA_FUZZ=ON
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
san=${SAN_BUILD_DIR:-$root/build-san}
runs=${1:-1000000}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(fuzz_zip fuzz_replies fuzz_command_line fuzz_service)
out=${FUZZ_OUT:-$root/build-san/fuzz-runs}
mkdir -p "$out"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

printf '%-20s %12s %10s %10s  %s\n' target executions seconds exec/s result
for t in "${targets[@]}"; do
  bin=$san/fuzz/$t
  [[ -x $bin ]] || { echo "$t: not built ($bin)"; continue; }
  corpus=$out/$t/corpus
  mkdir -p "$corpus"
  start=$(date +%s.%N)
  "$bin" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/$t/" \
    "$corpus" "$root/fuzz/corpus/$t" > "$out/$t/log.txt" 2>&1
  rc=$?
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$out/$t/log.txt")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$out/$t/log.txt")
  if [[ $rc -eq 0 ]]; then
    result="no crash"
  else
    result="CRASH: $(ls "$out/$t"/crash-* "$out/$t"/leak-* "$out/$t"/timeout-* "$out/$t"/oom-* 2>/dev/null | head -1) (log $out/$t/log.txt)"
  fi
  printf '%-20s %12s %10.1f %10s  %s\n' "$t" "${execs:-?}" "$secs" "${rate:-?}" "$result"
done
