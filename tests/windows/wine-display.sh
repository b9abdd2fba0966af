#!/usr/bin/env bash
# A virtual X display (Xvfb) with a window manager (openbox) for the Windows window tests:
# Wine's windows, dialogs and message boxes need a display, and focus and activation
# behave as on a desktop only with a window manager.
#   wine-display.sh start DIR   DIR/display holds the display name (":N")
#   wine-display.sh stop DIR
set -euo pipefail
dir=${2:?usage: wine-display.sh start|stop DIR}
stop() {
  for f in openbox xvfb; do
    if [[ -f "$dir/$f.pid" ]]; then
      pid=$(<"$dir/$f.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$dir/$f.pid"
    fi
  done
  rm -f "$dir/display"
}
case "$1" in
  start)
    stop
    mkdir -p "$dir"
    # Xvfb picks a free display number and writes it to the descriptor given.
    exec 3> "$dir/displayfd"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > "$dir/xvfb.log" 2>&1 3>&3 &
    echo $! > "$dir/xvfb.pid"
    exec 3>&-
    for _ in $(seq 100); do [[ -s "$dir/displayfd" ]] && break; sleep 0.1; done
    [[ -s "$dir/displayfd" ]] || { cat "$dir/xvfb.log" >&2; exit 1; }
    display=":$(tr -d '[:space:]' < "$dir/displayfd")"
    DISPLAY=$display openbox > "$dir/openbox.log" 2>&1 < /dev/null &
    echo $! > "$dir/openbox.pid"
    for _ in $(seq 100); do
      DISPLAY=$display xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW && break
      sleep 0.1
    done
    echo "$display" > "$dir/display"
    ;;
  stop) stop ;;
  *) echo "usage: wine-display.sh start|stop DIR" >&2; exit 2 ;;
esac
