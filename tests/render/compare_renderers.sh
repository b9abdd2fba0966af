#!/usr/bin/env bash
# Renders the test labels with zpl-render and compares them with npm's zpl-renderer-js,
# installed here into WORK_DIR on first use.
#   compare_renderers.sh ZPL_RENDER CORPUS_DIR WORK_DIR
set -euo pipefail
render=$1 corpus=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/npm" "$work/out"
if [[ ! -f $work/npm/node_modules/zpl-renderer-js/package.json ]]; then
  [[ -f $work/npm/package.json ]] || echo '{"private": true}' > "$work/npm/package.json"
  npm install --prefix "$work/npm" --no-audit --no-fund --loglevel=error zpl-renderer-js@3.4.0
fi
for f in "$corpus"/*.zpl; do
  stem=$(basename "$f" .zpl)
  mkdir -p "$work/out/$stem"
  "$render" "$f" "$work/out/$stem" > /dev/null
done
exec node "$here/compare_renderers.mjs" "$work/npm" "$corpus" "$work/out"
