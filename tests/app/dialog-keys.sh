#!/usr/bin/env bash
# The label program on a real X server (Xvfb) with a window manager (openbox), driven by
# xdotool: F6, the path typed into the open dialog, Enter, then at once F7 must print; the
# label arrives at a private CUPS queue. Offscreen Qt has no window manager and no focus
# hand-over, so this runs on a display. The waits are long: a loaded machine starts the
# display, openbox and the program slowly, and each wait ends as soon as its thing is there.
#   dialog-keys.sh ROTULANA DEMO_PRINTER
set -euo pipefail
rotulana=$1 printer=$2
for tool in Xvfb openbox xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
source "$(dirname "$0")/../support/x-display.sh"
work=$(mktemp -d /tmp/velmora-teclas.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  # (no pids: a bare wait would wait for the display too)
  ((${#pids[@]} == 0)) || wait "${pids[@]}" 2>/dev/null || true
  x_display_stop "$work/display"
  rm -rf "$work"
}
trap cleanup EXIT

x_display_start "$work/display"
# This display, whatever platform the caller's environment names (offscreen has no window
# manager and no X focus for xdotool).
export QT_QPA_PLATFORM=xcb

mkdir -p "$work/jobs"
"$printer" --jobs "$work/jobs" --queue Zebra_Teclas --ready "$work/ready" > "$work/printer.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [[ -s "$work/ready" ]] && break; sleep 0.1; done
CUPS_SERVER=$(<"$work/ready")
export CUPS_SERVER

label=$work/pedido.zpl
printf '^XA^FO20,20^FDteclas^FS^XZ\r\n' > "$label"
mkdir -p "$work/app" && cp "$rotulana" "$work/app/"
# Under AddressSanitizer: libxkbcommon-x11 hands strndup a keymap name that is not
# terminated within its buffer, which strict string checks flag in the library, not here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
XDG_RUNTIME_DIR=$work "$work/app/rotulana" > "$work/rotulana.log" 2>&1 &
pids+=($!)

window=
for _ in $(seq 600); do
  window=$(xdotool search --onlyvisible --name '^Impressor de Etiquetas Zebra - Shopee$' 2>/dev/null | head -1) && [[ -n $window ]] && break
  sleep 0.1
done
[[ -n $window ]] || { echo "the window never showed"; head -20 "$work/rotulana.log"; exit 1; }
xdotool windowactivate --sync "$window"
sleep 0.3

xdotool key F6
dialog=
for _ in $(seq 600); do
  dialog=$(xdotool search --onlyvisible --name '^Selecione o arquivo de etiqueta da Shopee$' 2>/dev/null | head -1) && [[ -n $dialog ]] && break
  sleep 0.1
done
[[ -n $dialog ]] || { echo "F6 opened no dialog"; exit 1; }
# Typing goes where the X focus is: wait until the dialog has it and has settled.
for _ in $(seq 600); do [[ $(xdotool getwindowfocus 2>/dev/null) == "$dialog" ]] && break; sleep 0.1; done
sleep 0.5
xdotool type --delay 10 "$label"
xdotool key Return
for _ in $(seq 600); do
  xdotool search --onlyvisible --name '^Selecione o arquivo de etiqueta da Shopee$' >/dev/null 2>&1 || break
  sleep 0.1
done
sleep 0.3

# Straight after the dialog closed, no click: F7 prints.
xdotool key F7
for _ in $(seq 200); do [[ -n $(ls "$work/jobs") ]] && break; sleep 0.1; done
job=$(ls "$work/jobs" | head -1)
if [[ -z $job ]]; then
  echo "F7 right after the dialog printed nothing"
  exit 1
fi
cmp "$label" "$work/jobs/$job"
echo "F7 after the dialog printed $job"
