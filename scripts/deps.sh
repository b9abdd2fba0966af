#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet.
#   scripts/deps.sh          build and run
#   scripts/deps.sh --test   build, run and test
#   scripts/deps.sh --bench  build, run and the service benchmark (bench/service_bench.sh)
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libcups2-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev zlib1g-dev ca-certificates
  libboost-dev libsqlite3-dev libpq-dev
  cups-daemon cups-client cups   # the private scheduler, lp/lpadmin, the socket backend
  openssl procps zip             # the run command: a self-made certificate, process checks, packages
  libstb-dev                     # the label preview's text (stb_truetype)
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light curl postgresql)  # the load, the static server it is compared with, the shared database
fi
if [[ "${1:-}" == "--test" ]]; then
  # clang with the sanitizer and fuzzer runtime of the same version (both the distribution's
  # default); strace: the flush-order test
  packages+=(libgtest-dev libgmock-dev clang libclang-rt-dev strace)
  packages+=(postgresql)  # the service's tests against a private PostgreSQL server (initdb, pg_ctl)
  packages+=(prometheus)  # the metrics scraped by a real Prometheus; promtool's lint
  packages+=(pkexec dbus-daemon dbus-bin)  # the updater started through the real pkexec, with a private polkitd
  packages+=(wrk nginx-light)  # a restart under the benchmark client's load; a static mirror of the packages
  # The label preview: its barcodes read back (zbarimg; dmtxread for Data Matrix), and node
  # for the renderer it is compared with (npm's zpl-renderer-js, installed by the test).
  packages+=(zbar-tools dmtx-utils)
  # A nodejs that brings its own npm (as some images' do) conflicts with Debian's npm package.
  command -v npm >/dev/null || packages+=(nodejs npm)
  # The Windows build and its tests under Wine (winspool reaches CUPS through libcups,
  # WinHTTP's TLS goes through GnuTLS); 32-bit Wine with its own libcups for the shipped
  # i686 build; a virtual display with a window manager for the windows.
  packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev googletest
             wine64 libcups2 libgnutls30 wine32:i386 libcups2:i386 libgnutls30:i386
             xvfb openbox xdotool x11-utils
             nsis osslsigncode           # the Windows setup program and its signing (scripts/release.sh)
             chromium)                   # the dashboard's tests, headless
fi

missing=()
for p in "${packages[@]}"; do
  # One line per installed architecture once i386 is added.
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qx "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
