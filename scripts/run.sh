#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts the label program.
# Without a reachable CUPS server it starts a private one with a demo raw queue
# "Zebra_Demo" whose printer keeps every job as a file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

"$root/scripts/deps.sh"
"$root/scripts/build.sh" -DBUILD_TESTING=OFF

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display available (neither DISPLAY nor WAYLAND_DISPLAY is set): the label program is a"
  echo "desktop program and needs one. Run this command from a desktop session, or under a virtual"
  echo "display: apt-get install xvfb && xvfb-run scripts/run.sh"
  exit 1
fi

cleanup() { [[ -n "${demo_pid:-}" ]] && kill "$demo_pid" 2>/dev/null; true; }
trap cleanup EXIT

if lpstat -r 2>/dev/null | grep -q "is running"; then
  echo "Using the CUPS server at $(lpstat -H 2>/dev/null); printers:"
  lpstat -p 2>/dev/null || echo "  (none)"
else
  jobs="$build/demo-jobs"
  ready="$build/demo-printer.ready"
  rm -f "$ready"
  "$build/tools/rotulana-demo-printer" --jobs "$jobs" --ready "$ready" &
  demo_pid=$!
  for _ in $(seq 100); do [[ -s "$ready" ]] && break; sleep 0.1; done
  [[ -s "$ready" ]] || { echo "The demo printer did not start."; exit 1; }
  export CUPS_SERVER
  CUPS_SERVER=$(cat "$ready")
  echo "No CUPS server was reachable: started a private one with the queue Zebra_Demo."
  echo "Every label printed to it is kept in $jobs"
fi

"$build/bin/rotulana"
