#!/usr/bin/env bash
# Builds the setup program from a folder of built Windows programs (scripts/release.sh calls
# it after stamping and building them).
#   setup/make-setup.sh ARCH VERSION VERSION4 PROGRAMS_DIR SETTINGS_FILE OUTFILE
# ARCH is i686 (the shipped, 32-bit setup) or x86_64; SETTINGS_FILE defines SETUP_API_BASE and
# SETUP_APP_KEY. With ROTULANA_SIGN_PFX set (see setup/sign.sh), makensis signs the
# uninstaller it puts into the setup; the setup itself is signed by the caller.
set -euo pipefail
[[ $# -eq 6 ]] || { echo "usage: setup/make-setup.sh ARCH VERSION VERSION4 PROGRAMS_DIR SETTINGS_FILE OUTFILE" >&2; exit 2; }
# makensis reads the script from its own folder: every path made absolute first.
arch=$1 version=$2 version4=$3
programs=$(realpath -m "$4") settings=$(realpath -m "$5") outfile=$(realpath -m "$6")
target=()
[[ $arch == x86_64 ]] && target=(-DTARGET_AMD64)
sign=()
[[ -z ${ROTULANA_SIGN_PFX:-} ]] || sign=(-DSIGN_UNINSTALLER="$(cd "$(dirname "$0")" && pwd)/sign.sh")
makensis -V2 -INPUTCHARSET UTF8 "${target[@]}" "${sign[@]}" -DVERSION="$version" -DVERSION4="$version4" \
  -DPROGRAMS_DIR="$programs" -DSETTINGS_FILE="$settings" -DOUTFILE="$outfile" "$(dirname "$0")/rotulana.nsi"
