#!/usr/bin/env bash
# Runs a Windows test program under wine64 in the build's own prefix. ctest uses this as the
# cross-compiling emulator. A private CUPS server started by the printer fixture is handed
# to Wine's winspool through CUPS_SERVER.
#   WINEPREFIX    the prefix (made by wine-prefix.sh)
#   VELMORA_WINE_CUPS_READY   file holding the private CUPS socket, when there is one
#   VELMORA_WINE_DISPLAY      file holding the virtual display's name, when there is one
#   VELMORA_WINE              the Wine loader (default wine64; /usr/lib/wine/wine for i686)
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
if [[ -n "${VELMORA_WINE_CUPS_READY:-}" && -s "$VELMORA_WINE_CUPS_READY" ]]; then
  CUPS_SERVER=$(<"$VELMORA_WINE_CUPS_READY")
  export CUPS_SERVER
fi
if [[ -n "${VELMORA_WINE_DISPLAY:-}" && -s "$VELMORA_WINE_DISPLAY" ]]; then
  DISPLAY=$(<"$VELMORA_WINE_DISPLAY")
  export DISPLAY
fi
wine=${VELMORA_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
exec "$wine" "$@"
