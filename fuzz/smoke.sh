#!/usr/bin/env bash
# A fuzz target's smoke run: every regression input once, then a short run from the seeds.
#   smoke.sh TARGET SEEDS REGRESSIONS [SECONDS]
set -euo pipefail
target=$1 seeds=$2 regressions=$3 secs=${4:-${FUZZ_SMOKE_SECONDS:-10}}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inputs=()
if [[ -d $regressions ]]; then
  while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$regressions" -type f -print0)
fi
if [[ ${#inputs[@]} -gt 0 ]]; then
  "$target" -runs=1 "${inputs[@]}"
fi
mkdir "$work/corpus"
"$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds"
