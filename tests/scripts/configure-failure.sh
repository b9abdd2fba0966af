#!/usr/bin/env bash
# scripts/build.sh shows cmake's own lines when configuring fails (here: a version the
# version blocks cannot hold), so whoever reads the failure sees how far cmake got; nothing
# is built.
#   configure-failure.sh BUILD_SH
set -uo pipefail
build_sh=$1
work=$(mktemp -d /tmp/velmora-configure.XXXXXX)
trap 'rm -rf "$work"' EXIT
out=$(BUILD_DIR=$work/build "$build_sh" -DVELMORA_VERSION=1.2 2>&1)
rc=$?
status=0
[[ $rc -ne 0 ]] || { echo "build.sh succeeded with a bad version" >&2; status=1; }
for expected in "-- The CXX compiler identification is" "VELMORA_VERSION must be four numbers"; do
  [[ $out == *"$expected"* ]] || { echo "build.sh did not show: $expected" >&2; status=1; }
done
[[ ! -e $work/build/build.ninja ]] || { echo "build.sh went on to generate a build" >&2; status=1; }
[[ $status -eq 0 ]] || printf 'build.sh said:\n%s\n' "$out" >&2
exit $status
