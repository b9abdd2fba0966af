#!/usr/bin/env bash
# Start to first paint of rotulana.exe's Win32 window against a bare Win32 window of the
# same client size, under Wine on a virtual display (median of alternating runs). Wine's
# own process start is in both figures.
#   bench/first_paint_wine.sh [BUILD_DIR (default build-win-x86_64)] [runs (default 15)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-win-x86_64}" && pwd)
runs=${2:-15}
exe=$build/bench/windows/bench_first_paint_win.exe
[[ -f $exe ]] || { echo "build $exe first (cmake --build $build --target bench_first_paint_win)" >&2; exit 1; }
wine=/usr/lib/wine/wine64
grep -q 'file format pei-i386' < <(objdump -p "$exe" 2>/dev/null || true) && wine=/usr/lib/wine/wine
work=$(mktemp -d /tmp/velmora-bench-paint.XXXXXX)
trap 'WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true; WINEPREFIX=$work/prefix wineserver -w 2>/dev/null || true; "$root/tests/windows/wine-display.sh" stop "$work/display" || true; rm -rf "$work"' EXIT
"$root/tests/windows/wine-display.sh" start "$work/display"
export DISPLAY=$(<"$work/display/display") WINEPREFIX=$work/prefix WINEDEBUG=-all
"$wine" wineboot -i >/dev/null 2>&1 || true
wineserver -p 2>/dev/null || true
run() { local s e; s=$(date +%s%N); "$wine" "$exe" "$1" >/dev/null 2>&1 || true; e=$(date +%s%N); echo $(((e - s) / 1000)); }
run bare >/dev/null; run form >/dev/null # warm up
bare=() form=()
for _ in $(seq "$runs"); do bare+=("$(run bare)"); form+=("$(run form)"); done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
mb=$(median "${bare[@]}") mf=$(median "${form[@]}")
echo "start to first paint, Win32 under Wine ($(basename "$wine")), median of $runs runs"
awk -v b="$mb" -v f="$mf" 'BEGIN {
  printf "  bare Win32 window 663x250  %7.1f ms\n", b / 1000
  printf "  rotulana.exe window        %7.1f ms\n", f / 1000
  printf "  ratio                      %7.2fx (target: at most 1.20x)\n", f / b }'
