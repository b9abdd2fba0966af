#!/usr/bin/env bash
# The shipped programs need nothing a seller's Windows lacks: every DLL they import is the
# system's own, and the i686 build is a PE32 (32-bit) program.
#   check-imports.sh OBJDUMP ARCH EXE...
set -euo pipefail
objdump=$1 arch=$2
shift 2
system='^(advapi32|bcrypt|comctl32|comdlg32|crypt32|gdi32|kernel32|msvcrt|ntdll|ole32|shell32|user32|winhttp|winspool\.drv|ws2_32|msimg32|api-ms-win-crt-[a-z0-9-]+)(\.dll)?$'
status=0
for exe in "$@"; do
  headers=$("$objdump" -p "$exe")
  if [[ $arch == i686 ]] && ! grep -q 'file format pei-i386' <<<"$headers"; then
    echo "$exe: not a PE32 program" >&2
    status=1
  fi
  while read -r dll; do
    if ! grep -Eqi "$system" <<<"$dll"; then
      echo "$exe imports $dll, which is not a system DLL" >&2
      status=1
    fi
  done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
  echo "$exe: $(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr '\n' ' ')"
done
exit $status
