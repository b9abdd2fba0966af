#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test; then the Windows
# build (mingw-w64) with its suites under Wine; then builds the same suite with
# AddressSanitizer and UndefinedBehaviorSanitizer (clang) and runs it again, with a short
# smoke run of every fuzz target.
#   SKIP_WINDOWS=1 SKIP_SANITIZERS=1 scripts/test.sh   only the normal build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/deps.sh" --test
jobs=$(nproc)

"$root/scripts/build.sh" -DBUILD_TESTING=ON
(cd "$build" && ctest --output-on-failure --parallel "$jobs" --timeout 600)

[[ -n "${SKIP_WINDOWS:-}" ]] || HOST_BUILD=$build "$root/scripts/windows-test.sh"

[[ -n "${SKIP_SANITIZERS:-}" ]] && exit 0
san=${SAN_BUILD_DIR:-$root/build-san}
CC=clang CXX=clang++ BUILD_DIR=$san "$root/scripts/build.sh" -DBUILD_TESTING=ON -DVELMORA_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$san" && ctest --output-on-failure --parallel "$jobs" --timeout 900)
