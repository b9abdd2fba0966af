#!/usr/bin/env bash
# The setup program's size and how long a silent install takes under Wine (median of runs,
# each into a fresh folder of one prefix, uninstalled between runs), beside Wine's own start
# of a trivial program.
#   bench/setup_wine.sh SETUP.exe [runs (default 5)]
# SETUP.exe comes from scripts/release.sh (RELEASE_ARCH=x86_64 where no 32-bit Wine runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
setup=$(cd "$(dirname "${1:?usage: bench/setup_wine.sh SETUP.exe [runs]}")" && pwd)/$(basename "$1")
runs=${2:-5}
wine=/usr/lib/wine/wine64
grep -q 'file format pei-i386' < <(objdump -p "$setup" 2>/dev/null || true) && wine=/usr/lib/wine/wine
work=$(mktemp -d /tmp/velmora-bench-setup.XXXXXX)
trap 'WINEPREFIX=$work/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true; "$root/tests/windows/wine-display.sh" stop "$work/display" || true; rm -rf "$work"' EXIT
"$root/tests/windows/wine-display.sh" start "$work/display"
export DISPLAY=$(<"$work/display/display") WINEPREFIX=$work/prefix WINEDEBUG=-all
"$wine" wineboot -i >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -p 2>/dev/null || true # one server for every run
ms() { echo $(( ($2 - $1) / 1000000 )); }
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
installs=() starts=()
for i in $(seq "$runs"); do
  s=$(date +%s%N); "$wine" cmd /c exit >/dev/null 2>&1 || true; e=$(date +%s%N); starts+=("$(ms "$s" "$e")")
  s=$(date +%s%N)
  # /D= comes last and unquoted: Wine joins these words with blanks
  "$wine" "$setup" /S '/D=C:\Rotulana' Bench "$i" >/dev/null 2>&1
  e=$(date +%s%N); installs+=("$(ms "$s" "$e")")
  [[ -f "$WINEPREFIX/drive_c/Rotulana Bench $i/rotulana.exe" ]] || { echo "run $i installed nothing" >&2; exit 1; }
  "$wine" "C:\\Rotulana Bench $i\\uninstall.exe" /S >/dev/null 2>&1
  for _ in $(seq 200); do [[ -d "$WINEPREFIX/drive_c/Rotulana Bench $i" ]] || break; sleep 0.05; done
done
echo "setup program $(basename "$setup"): $(stat -c %s "$setup") bytes"
echo "silent install under Wine ($(basename "$wine")), median of $runs runs: $(median "${installs[@]}") ms"
echo "  Wine starting a trivial program (cmd /c exit):      $(median "${starts[@]}") ms"
