# Sourced by the scripts that need a desktop: a virtual X display (Xvfb) with a window
# manager (openbox), so that a window there is mapped, activated and given the keyboard
# focus as on a seller's machine.
#   x_display_start DIR   starts both; exports DISPLAY and writes it to DIR/display; their
#                         pids and logs stay in DIR
#   x_display_stop DIR    stops both
# The waits are long (a loaded machine starts them slowly); each ends as soon as its thing
# is there.

x_display_stop() {
  local dir=$1 name pid
  for name in openbox xvfb; do
    [[ -f "$dir/$name.pid" ]] || continue
    pid=$(<"$dir/$name.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$dir/$name.pid"
  done
  rm -f "$dir/display" "$dir/displayfd"
}

x_display_start() {
  local dir=$1
  mkdir -p "$dir"
  # Xvfb picks a free display number and writes it to the descriptor given.
  exec 3> "$dir/displayfd"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > "$dir/xvfb.log" 2>&1 < /dev/null &
  echo $! > "$dir/xvfb.pid"
  exec 3>&-
  for _ in $(seq 600); do [[ -s "$dir/displayfd" ]] && break; sleep 0.1; done
  [[ -s "$dir/displayfd" ]] || { echo "Xvfb never started" >&2; cat "$dir/xvfb.log" >&2; return 1; }
  DISPLAY=":$(tr -d '[:space:]' < "$dir/displayfd")"
  export DISPLAY
  openbox > "$dir/openbox.log" 2>&1 < /dev/null &
  echo $! > "$dir/openbox.pid"
  for _ in $(seq 600); do xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW && break; sleep 0.1; done
  xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW ||
    { echo "openbox never offered window activation" >&2; cat "$dir/openbox.log" >&2; return 1; }
  echo "$DISPLAY" > "$dir/display"
}
