#!/usr/bin/env bash
# Runs a command on a fresh X server (Xvfb) with a window manager (openbox), so a Qt window
# there is a real one: mapped, activated and given the keyboard focus by the window manager.
#   with-display.sh COMMAND [ARG...]
set -euo pipefail
for tool in Xvfb openbox xprop; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
source "$(dirname "$0")/../support/x-display.sh"
work=$(mktemp -d /tmp/velmora-tela.XXXXXX)
trap 'x_display_stop "$work/display"; rm -rf "$work"' EXIT
x_display_start "$work/display"
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work
# Under AddressSanitizer: libxkbcommon-x11 hands strndup a keymap name that is not
# terminated within its buffer, which strict string checks flag in the library, not here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
status=0
"$@" || status=$?
exit $status
