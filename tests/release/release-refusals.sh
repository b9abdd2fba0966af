#!/usr/bin/env bash
# scripts/release.sh refuses, before building anything, a version the version blocks cannot
# hold, vendor values that would make a setup the programs cannot use, and signing settings
# it could not sign with (or that would sign for another company than the version blocks').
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

# Signing: the vendor's values are good, the certificate's settings are not.
here=$(dirname "$0")
"$here/make-code-signing-cert.sh" "$work/cert" >/dev/null
"$here/make-code-signing-cert.sh" "$work/other" "/O=Outra Empresa/CN=Outra Empresa" >/dev/null
echo "not the password" >"$work/wrong.pass"
password=$(head -n 1 "$work/cert/signer.pass")
# certificate | password file | timestamp URL | expected complaint
while IFS='|' read -r pfx pass stamp expected; do
  out=$(RELEASE_BUILD_DIR=$work/build RELEASE_DIR=$work/out ROTULANA_SETUP_API_BASE=https://api.example.com.br/v1 \
        ROTULANA_SETUP_APP_KEY=$key VELMORA_UPDATE_PUBLIC_KEY=$work/velmora-update.pub ROTULANA_SIGN_PFX=$pfx \
        ROTULANA_SIGN_PASSWORD_FILE=$pass ROTULANA_SIGN_TIMESTAMP_URL=$stamp "$release" 2.0 2>&1)
  code=$?
  if [[ $code -ne 2 || $out != *"$expected"* || $out == *"$password"* ]]; then
    echo "release.sh 2.0 (certificate '$pfx', password file '$pass', timestamp '$stamp'): exit $code, said: $out" >&2
    status=1
  fi
done <<CASES
$work/missing.p12|$work/cert/signer.pass||ROTULANA_SIGN_PFX must name the code-signing certificate
$work/cert/signer.p12|||ROTULANA_SIGN_PASSWORD_FILE must name
$work/cert/signer.p12|$work/missing.pass||ROTULANA_SIGN_PASSWORD_FILE must name
$work/cert/signer.p12|$work/wrong.pass||cannot be opened with the password
$work/cert/signer.pem|$work/cert/signer.pass||cannot be opened with the password
$work/other/signer.p12|$work/other/signer.pass||issued to 'Outra Empresa', not to 'Velmora'
$work/cert/signer.p12|$work/cert/signer.pass|ftp://127.0.0.1/tsa|ROTULANA_SIGN_TIMESTAMP_URL must be
$work/cert/signer.p12|$work/cert/signer.pass|http://127.0.0.1/"; rm -rf x|ROTULANA_SIGN_TIMESTAMP_URL must be
|$work/cert/signer.pass||ROTULANA_SIGN_PFX must name the certificate when
||http://127.0.0.1:1/tsa|ROTULANA_SIGN_PFX must name the certificate when
CASES
[[ ! -e $work/build && ! -e $work/out ]] || { echo "a refused release left a build behind" >&2; status=1; }
exit $status
