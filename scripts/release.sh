#!/usr/bin/env bash
# A release of the Windows programs: stamps VERSION into both programs' version blocks,
# builds them (i686, the shipped build), the setup program rotulana-setup-VERSION.exe and the
# update package rotulana-update-VERSION.zip, and prints the command that publishes the
# package.
#   scripts/release.sh VERSION          (VERSION: one to four numbers, 2.1 or 2.1.0.7)
# The vendor's values come from the environment, never from the code:
#   ROTULANA_SETUP_API_BASE    the vendor API address the setup writes into rotulana.ini
#   ROTULANA_SETUP_APP_KEY     the application key the setup writes into rotulana.ini
#   VELMORA_UPDATE_PUBLIC_KEY  velmora-update.pub to ship (the vendor's package signing keys)
#   VELMORA_SIGNING_KEY        the signing key's path, only printed (default assinatura.pem)
#   VELMORA_API_DB             the service's database, only printed (default api.db)
# Signing (Authenticode, by osslsigncode; without ROTULANA_SIGN_PFX the release is unsigned
# and says so on its last lines):
#   ROTULANA_SIGN_PFX             the vendor's code-signing certificate with its key (PKCS#12),
#                                 issued to the company of the version blocks (Velmora)
#   ROTULANA_SIGN_PASSWORD_FILE   the file holding its password (never on a command line)
#   ROTULANA_SIGN_TIMESTAMP_URL   (optional) the RFC 3161 timestamp server of the certificate's
#                                 issuer, so the signatures outlive the certificate
# Optional:
#   RELEASE_ARCH       i686 (default: the shipped, 32-bit build) or x86_64 (a 64-bit setup,
#                      for tests where no 32-bit Windows program runs)
#   RELEASE_BUILD_DIR  build folder (default build-release-ARCH)
#   RELEASE_DIR        where the setup and the package go (default release/VERSION)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "release: $*" >&2; exit 2; }

[[ $# -eq 1 ]] || fail "usage: scripts/release.sh VERSION"
version=$1
[[ $version =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || fail "VERSION must be one to four numbers separated by dots, not '$version'"
IFS=. read -r -a parts <<<"$version"
for p in "${parts[@]}"; do
  (( 10#$p <= 65535 )) || fail "each number of VERSION is at most 65535 ('$version')"
done
while [[ ${#parts[@]} -lt 4 ]]; do parts+=(0); done
version4=$((10#${parts[0]})).$((10#${parts[1]})).$((10#${parts[2]})).$((10#${parts[3]}))

api=${ROTULANA_SETUP_API_BASE:-}
key=${ROTULANA_SETUP_APP_KEY:-}
pub=${VELMORA_UPDATE_PUBLIC_KEY:-}
# An https:// address of URL characters only (ASCII, no blanks or quotes): it goes into an
# NSIS include and an INI line as it is.
url='^https://[]A-Za-z0-9._~:/?#[@!&()*+,=%-]+$'
(export LC_ALL=C; [[ $api =~ $url ]]) || fail "ROTULANA_SETUP_API_BASE must be the vendor API's https:// address"
[[ $key =~ ^[0-9a-f]{64}$ ]] || fail "ROTULANA_SETUP_APP_KEY must be the application key (64 lowercase hexadecimal digits)"
[[ -n $pub && -s $pub ]] || fail "VELMORA_UPDATE_PUBLIC_KEY must name the vendor's velmora-update.pub"
pub=$(cd "$(dirname "$pub")" && pwd)/$(basename "$pub")

# The certificate is opened before anything is built: a wrong password or another company's
# certificate would otherwise fail a release after the build, or ship programs whose
# signature names a publisher their version blocks do not.
company=Velmora # CompanyName in updater/VelmoraUpdater.rc and PUBLISHER in setup/rotulana.nsi
pfx=${ROTULANA_SIGN_PFX:-}
pass=${ROTULANA_SIGN_PASSWORD_FILE:-}
stamp=${ROTULANA_SIGN_TIMESTAMP_URL:-}
if [[ -n $pfx ]]; then
  [[ -f $pfx && -s $pfx ]] || fail "ROTULANA_SIGN_PFX must name the code-signing certificate (a PKCS#12 file)"
  [[ -n $pass && -f $pass && -r $pass ]] || fail "ROTULANA_SIGN_PASSWORD_FILE must name the file holding the certificate's password"
  if [[ -n $stamp ]]; then
    (export LC_ALL=C; [[ $stamp =~ ${url/https/https?} ]]) ||
      fail "ROTULANA_SIGN_TIMESTAMP_URL must be the timestamp server's http:// or https:// address"
  fi
  for tool in openssl osslsigncode; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --test installs it)"
  done
  pfx=$(realpath "$pfx") pass=$(realpath "$pass")
  # certificates made for older Windows use algorithms OpenSSL 3 keeps in its legacy provider
  cert=$(openssl pkcs12 -in "$pfx" -passin "file:$pass" -nokeys -clcerts 2>/dev/null ||
         openssl pkcs12 -legacy -in "$pfx" -passin "file:$pass" -nokeys -clcerts 2>/dev/null) ||
    fail "ROTULANA_SIGN_PFX cannot be opened with the password in ROTULANA_SIGN_PASSWORD_FILE"
  signer=$(openssl x509 -noout -subject -nameopt sep_multiline,sname,utf8,-esc_msb <<<"$cert" 2>/dev/null |
           sed -n 's/^ *CN=//p' | head -n 1)
  [[ $signer == "$company" ]] ||
    fail "the certificate is issued to '$signer', not to '$company', the company of the programs' version blocks (see the README)"
  export ROTULANA_SIGN_PFX=$pfx ROTULANA_SIGN_PASSWORD_FILE=$pass ROTULANA_SIGN_TIMESTAMP_URL=$stamp
else
  [[ -z $pass && -z $stamp ]] ||
    fail "ROTULANA_SIGN_PFX must name the certificate when ROTULANA_SIGN_PASSWORD_FILE or ROTULANA_SIGN_TIMESTAMP_URL is given"
  unset ROTULANA_SIGN_PASSWORD_FILE ROTULANA_SIGN_TIMESTAMP_URL
fi

arch=${RELEASE_ARCH:-i686}
[[ $arch == i686 || $arch == x86_64 ]] || fail "RELEASE_ARCH is i686 or x86_64, not '$arch'"
for tool in makensis zip cmake "$arch-w64-mingw32-g++-posix"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --test installs it)"
done

build=${RELEASE_BUILD_DIR:-$root/build-release-$arch}
out=${RELEASE_DIR:-$root/release/$version}
mkdir -p "$build" "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)

"$root/scripts/configure.sh" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" -DBUILD_TESTING=OFF \
  -DVELMORA_VERSION="$version4" -DVELMORA_UPDATE_PUBLIC_KEY="$pub"
cmake --build "$build" --parallel "$(nproc)" --target rotulana VelmoraUpdater
"$root/tests/windows/check-imports.sh" "$arch-w64-mingw32-objdump" "$arch" \
  "$build/bin/rotulana.exe" "$build/bin/VelmoraUpdater.exe" >/dev/null
# Copies are signed, not the build's own programs: the next build would not relink them, and
# an unsigned release from the same folder would ship them signed.
programs=$build/release-programs
rm -rf "$programs"
mkdir -p "$programs"
cp "$build/bin/rotulana.exe" "$build/bin/VelmoraUpdater.exe" "$build/bin/velmora-update.pub" "$programs/"
if [[ -n $pfx ]]; then
  "$root/setup/sign.sh" "$programs/rotulana.exe" "$programs/VelmoraUpdater.exe" || fail "signing the programs failed"
fi

# The vendor's values reach makensis through a private file, not its command line.
settings=$build/setup-settings.nsh
(umask 077 && printf '!define SETUP_API_BASE "%s"\n!define SETUP_APP_KEY "%s"\n' "$api" "$key" >"$settings")

setup=$out/rotulana-setup-$version.exe
# The uninstaller is signed by makensis as it goes into the setup (ROTULANA_SIGN_PFX set).
"$root/setup/make-setup.sh" "$arch" "$version" "$version4" "$programs" "$settings" "$setup"
if [[ -n $pfx ]]; then
  "$root/setup/sign.sh" "$setup" || { rm -f "$setup"; fail "signing the setup program failed"; }
fi

package=$out/rotulana-update-$version.zip
rm -f "$package"
zip -q -X -j -9 "$package" "$programs/rotulana.exe" "$programs/VelmoraUpdater.exe"

echo "setup:   $setup ($(stat -c %s "$setup") bytes)"
echo "package: $package ($(stat -c %s "$package") bytes)"
if [[ -n $pfx ]]; then
  echo "signed:  rotulana.exe, VelmoraUpdater.exe, the uninstaller and the setup, by $signer (SHA-256, $([[ -n $stamp ]] && echo "timestamp from $stamp" || echo "no timestamp"))"
fi
echo "Publish it with:"
printf 'velmora-api publish-update --db %q --tipo ETQ_ROTULANA --zip %q --signing-key %q --mensagem %q\n' \
  "${VELMORA_API_DB:-api.db}" "$package" "${VELMORA_SIGNING_KEY:-assinatura.pem}" \
  "Nova versão $version do Rotulana: o programa vai reiniciar."
if [[ -z $pfx ]]; then
  echo "UNSIGNED: no code-signing certificate (ROTULANA_SIGN_PFX): the programs, the uninstaller and the setup"
  echo "UNSIGNED: carry no Authenticode signature, and Windows warns sellers of an unknown publisher."
fi
