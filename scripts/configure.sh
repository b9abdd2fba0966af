#!/usr/bin/env bash
# cmake's configure step for the other scripts: its warnings and errors as they come, its
# progress lines (what it found and where it stopped) only when it fails.
#   scripts/configure.sh CMAKE_ARGUMENT...
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake "$@" >"$log"
status=$?
if [[ $status -ne 0 ]]; then
  echo "cmake's configure step failed (exit $status); its output:" >&2
  cat "$log" >&2
fi
exit $status
