#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64: the shipped 32-bit (i686) programs and the
# x86_64 ones, each with its suites run by ctest under Wine (32-bit Wine for i686). Needs a
# Linux build with its tests built (HOST_BUILD, default build/): its tools serve the Windows
# tests. A kernel without 32-bit support cannot run the i686 suites: they are then built
# but not run, and the script says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=${HOST_BUILD:-$root/build}
jobs=$(nproc)

# The programs' folder holds the vendor's public key beside them; without the vendor's
# (VELMORA_UPDATE_PUBLIC_KEY), a key made for this build stands in.
pub=${VELMORA_UPDATE_PUBLIC_KEY:-}
if [[ -z "$pub" ]]; then
  keys=$host/windows-signing
  mkdir -p "$keys"
  [[ -f $keys/assinatura.pem ]] || "$host/bin/velmora-api" keygen --out "$keys/assinatura.pem" >/dev/null
  "$host/bin/velmora-api" public-key --signing-key "$keys/assinatura.pem" > "$keys/velmora-update.pub"
  pub=$keys/velmora-update.pub
fi

for arch in i686 x86_64; do
  dir=$root/build-win-$arch
  "$root/scripts/configure.sh" -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" \
    -DBUILD_TESTING=ON -DVELMORA_HOST_BUILD="$host" -DVELMORA_UPDATE_PUBLIC_KEY="$pub"
  cmake --build "$dir" --parallel "$jobs"
done

status=0
# Every suite runs once. The handshakes Wine refused now and then for a whole run (WinHTTP
# 12157) came from test certificates whose ECDSA signature Wine's crypt32 misreads: the
# test CA no longer makes such signatures (tests/support/test_ca.cpp says how).
ctest_args=(--output-on-failure --timeout 600)
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  (cd "$root/build-win-i686" && ctest "${ctest_args[@]}") || status=1
else
  echo "windows-test: 32-bit Wine cannot run here (no wine32, or a kernel without 32-bit support):" \
       "the i686 suites are built but not run" >&2
  # The shipped setup program is still built, and must be a 32-bit program.
  settings=$root/build-win-i686/setup-check.nsh
  printf '!define SETUP_API_BASE ""\n!define SETUP_APP_KEY ""\n' >"$settings"
  "$root/setup/make-setup.sh" i686 check 1.0.0.0 "$root/build-win-i686/bin" "$settings" \
    "$root/build-win-i686/rotulana-setup-check.exe"
  grep -q 'file format pei-i386' < <(objdump -p "$root/build-win-i686/rotulana-setup-check.exe") ||
    { echo "windows-test: the setup program is not a 32-bit program" >&2; status=1; }
fi
(cd "$root/build-win-x86_64" && ctest "${ctest_args[@]}") || status=1
exit $status
