#!/usr/bin/env bash
# Runs a command on a fresh X server (Xvfb) with a window manager (openbox), so a Qt window
# there is a real one: mapped, activated and given the keyboard focus by the window manager.
#   with-display.sh COMMAND [ARG...]
set -euo pipefail
for tool in Xvfb openbox xprop; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d /tmp/velmora-tela.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 600); do [[ -s "$work/displayfd" ]] && break; sleep 0.1; done
[[ -s "$work/displayfd" ]] || { echo "Xvfb never started"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$work/displayfd")"
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work
openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW && break; sleep 0.1; done
xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW ||
  { echo "openbox never offered window activation"; cat "$work/openbox.log"; exit 1; }
# Under AddressSanitizer: libxkbcommon-x11 hands strndup a keymap name that is not
# terminated within its buffer, which strict string checks flag in the library, not here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
status=0
"$@" || status=$?
exit $status
