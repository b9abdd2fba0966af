#!/usr/bin/env bash
# A virtual X display (Xvfb) with a window manager (openbox) for the Windows window tests:
# Wine's windows, dialogs and message boxes need a display, and focus and activation
# behave as on a desktop only with a window manager.
#   wine-display.sh start DIR   DIR/display holds the display name (":N")
#   wine-display.sh stop DIR
set -euo pipefail
dir=${2:?usage: wine-display.sh start|stop DIR}
source "$(dirname "$0")/../support/x-display.sh"
case "$1" in
  start) x_display_stop "$dir"; x_display_start "$dir" ;;
  stop) x_display_stop "$dir" ;;
  *) echo "usage: wine-display.sh start|stop DIR" >&2; exit 2 ;;
esac
