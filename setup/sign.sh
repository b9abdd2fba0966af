#!/usr/bin/env bash
# Signs Windows programs in place with the vendor's code-signing certificate (Authenticode,
# SHA-256 digests), by osslsigncode: scripts/release.sh signs the programs and the setup,
# makensis the uninstaller it writes (setup/rotulana.nsi, !uninstfinalize).
#   setup/sign.sh FILE...
# From the environment (scripts/release.sh checks them first):
#   ROTULANA_SIGN_PFX             the certificate and its key (PKCS#12)
#   ROTULANA_SIGN_PASSWORD_FILE   the file holding its password, which osslsigncode reads
#                                 itself: the password never appears on a command line
#   ROTULANA_SIGN_TIMESTAMP_URL   (optional) an RFC 3161 timestamp server
set -euo pipefail
pfx=${ROTULANA_SIGN_PFX:?ROTULANA_SIGN_PFX is not set} pass=${ROTULANA_SIGN_PASSWORD_FILE:?ROTULANA_SIGN_PASSWORD_FILE is not set}
timestamp=()
[[ -z ${ROTULANA_SIGN_TIMESTAMP_URL:-} ]] || timestamp=(-ts "$ROTULANA_SIGN_TIMESTAMP_URL")
for file in "$@"; do
  signed=$file.assinado
  rm -f "$signed"
  # The description is what Windows shows as the program's name when it asks to run it.
  if ! said=$(osslsigncode sign -pkcs12 "$pfx" -readpass "$pass" -h sha256 -n Rotulana "${timestamp[@]}" \
                -in "$file" -out "$signed" 2>&1); then
    rm -f "$signed"
    printf 'sign: %s could not be signed:\n%s\n' "$file" "$said" >&2
    exit 1
  fi
  mv -f "$signed" "$file"
done
