#!/usr/bin/env bash
# scripts/run.sh stops with a clear message when the vendor API service never starts (here:
# a certificate it cannot load) instead of starting the label program against nothing.
# The run command is copied into a scratch tree whose install and build steps do nothing and
# whose label program only records that it was started.
#   run-without-service.sh RUN_SH VELMORA_API
set -euo pipefail
run=$1 api=$2
work=$(mktemp -d /tmp/velmora-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/scripts" "$work/build/bin" "$work/build/tools" "$work/build/demo"
cp "$run" "$work/root/scripts/run.sh"
printf '#!/bin/sh\nexit 0\n' > "$work/root/scripts/deps.sh"
printf '#!/bin/sh\nexit 0\n' > "$work/root/scripts/build.sh"
ln -s "$api" "$work/build/bin/velmora-api"
printf '#!/bin/sh\ntouch "%s/started"\n' "$work" > "$work/build/bin/rotulana"
printf '#!/bin/sh\nexit 0\n' > "$work/build/bin/VelmoraUpdater"
# A printer stand-in: says where its (absent) scheduler listens, then waits to be stopped.
printf '#!/bin/sh\nwhile [ $# -gt 0 ]; do [ "$1" = --ready ] && echo "%s/cups.sock" > "$2"; shift; done\nexec sleep 60\n' \
  "$work" > "$work/build/tools/rotulana-demo-printer"
chmod +x "$work"/root/scripts/*.sh "$work"/build/bin/rotulana "$work"/build/bin/VelmoraUpdater \
  "$work/build/tools/rotulana-demo-printer"
# The fault: a certificate and key that are no PEM at all.
for f in ca.pem server.pem server.key; do echo "não é um certificado" > "$work/build/demo/$f"; done

set +e
out=$(BUILD_DIR=$work/build QT_QPA_PLATFORM=offscreen timeout 60 "$work/root/scripts/run.sh" 2>&1 < /dev/null)
rc=$?
set -e
status=0
[[ $rc -ne 0 && $rc -ne 124 ]] || { echo "FAIL: run.sh ended with $rc"; status=1; }
[[ $out == *"The vendor API service did not start"* ]] || { echo "FAIL: no message about the service"; status=1; }
[[ ! -e $work/started ]] || { echo "FAIL: the label program was started without a service"; status=1; }
if [[ $status -ne 0 ]]; then
  echo "--- run.sh said:"
  echo "$out"
  exit 1
fi
echo "run.sh stopped with exit code $rc: the service never started"
