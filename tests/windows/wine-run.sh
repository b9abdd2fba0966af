#!/usr/bin/env bash
# Runs a Windows test program under wine64 in the build's own prefix. ctest uses this as the
# cross-compiling emulator. A private CUPS server started by the printer fixture is handed
# to Wine's winspool through CUPS_SERVER.
#   WINEPREFIX    the prefix (made by wine-prefix.sh)
#   VELMORA_WINE_CUPS_READY   file holding the private CUPS socket, when there is one
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
if [[ -n "${VELMORA_WINE_CUPS_READY:-}" && -s "$VELMORA_WINE_CUPS_READY" ]]; then
  CUPS_SERVER=$(<"$VELMORA_WINE_CUPS_READY")
  export CUPS_SERVER
fi
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
exec "$wine" "$@"
