#!/usr/bin/env bash
# scripts/release.sh refuses, before building anything, a version the version blocks cannot
# hold and vendor values that would make a setup the programs cannot use.
#   release-refusals.sh RELEASE_SCRIPT
set -uo pipefail
release=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "bWybTnukh35lwZ4xlVGj4YUMcd1F+38I1AQofY0csWE=" >"$work/velmora-update.pub"
key=$(printf 'a%.0s' {1..64})
status=0
# version | API address | key | public key | expected complaint
while IFS='|' read -r version api appkey pub expected; do
  out=$(RELEASE_BUILD_DIR=$work/build RELEASE_DIR=$work/out ROTULANA_SETUP_API_BASE=$api \
        ROTULANA_SETUP_APP_KEY=$appkey VELMORA_UPDATE_PUBLIC_KEY=$pub "$release" $version 2>&1)
  code=$?
  if [[ $code -ne 2 || $out != *"$expected"* ]]; then
    echo "release.sh $version (api '$api', key '$appkey', pub '$pub'): exit $code, said: $out" >&2
    status=1
  fi
done <<CASES
1.2.3.4.5|https://api.example.com.br/v1|$key|$work/velmora-update.pub|VERSION must be
1.x|https://api.example.com.br/v1|$key|$work/velmora-update.pub|VERSION must be
1.70000|https://api.example.com.br/v1|$key|$work/velmora-update.pub|at most 65535
2.0|http://api.example.com.br/v1|$key|$work/velmora-update.pub|ROTULANA_SETUP_API_BASE
2.0|https://api.example.com.br/v1"; !system x|$key|$work/velmora-update.pub|ROTULANA_SETUP_API_BASE
2.0|https://api.exemplo-ção.com.br/v1|$key|$work/velmora-update.pub|ROTULANA_SETUP_API_BASE
2.0|https://api.example.com.br/v1|${key^^}|$work/velmora-update.pub|ROTULANA_SETUP_APP_KEY
2.0|https://api.example.com.br/v1|${key:1}|$work/velmora-update.pub|ROTULANA_SETUP_APP_KEY
2.0|https://api.example.com.br/v1|$key|$work/missing.pub|VELMORA_UPDATE_PUBLIC_KEY
CASES
[[ ! -e $work/build && ! -e $work/out ]] || { echo "a refused release left a build behind" >&2; status=1; }
exit $status
