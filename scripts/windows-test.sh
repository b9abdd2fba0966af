#!/usr/bin/env bash
# The Windows build, cross-compiled with mingw-w64: the x86_64 programs and their suites,
# run by ctest under wine64; the shipped 32-bit (i686) build, compiled and linked only,
# since this kernel cannot run 32-bit programs. Needs a Linux build with its tests built
# (HOST_BUILD, default build/): its tools serve the Windows tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=${HOST_BUILD:-$root/build}
jobs=$(nproc)

for arch in x86_64 i686; do
  dir=$root/build-win-$arch
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" \
    -DBUILD_TESTING=ON -DVELMORA_HOST_BUILD="$host" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
done
(cd "$root/build-win-x86_64" && ctest --output-on-failure --timeout 600)
