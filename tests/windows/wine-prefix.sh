#!/usr/bin/env bash
# The Wine prefix of the Windows tests, with one wineserver kept for the whole run: a fresh
# prefix costs seconds, each program started after that costs little.
#   wine-prefix.sh start   makes the prefix if needed, starts a persistent wineserver
#   wine-prefix.sh stop    ends the wineserver and Wine's own processes
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
dir=$(dirname "$(command -v wine64 || echo /usr/lib/wine/wine64)")
wineserver=$(command -v wineserver || echo "$dir/wineserver")
run=$(dirname "$0")/wine-run.sh
log=$WINEPREFIX.log
case "${1:-}" in
  start)
    # Wine's background processes outlive the command that started them: none of them may
    # keep a test's output open, or ctest would wait for them.
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
      # Without 32-bit Wine its 32-bit half fails; the 64-bit prefix is what counts.
      "$run" wineboot -i >"$log" 2>&1 </dev/null || true
      "$wineserver" -w
      [[ -f "$WINEPREFIX/system.reg" ]] || { cat "$log" >&2; echo "wineboot made no prefix" >&2; exit 1; }
    fi
    # Drive C:'s volume serial, as Wine reads it: a known one for the tests.
    echo "${VELMORA_WINE_VOLUME_SERIAL:-5e1a7c0d}" > "$WINEPREFIX/drive_c/.windows-serial"
    "$wineserver" -p >>"$log" 2>&1 </dev/null
    "$run" wineboot >>"$log" 2>&1 </dev/null || true
    ;;
  stop)
    "$wineserver" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-prefix.sh start|stop" >&2
    exit 2
    ;;
esac
