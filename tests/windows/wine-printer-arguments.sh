#!/usr/bin/env bash
# wine-printer.sh refuses a command line with an argument missing or too many, says how it
# is called, and leaves every path it was given alone (its DIR is removed and made again).
#   wine-printer-arguments.sh WINE_PRINTER_SH
set -uo pipefail
script=$1
work=$(mktemp -d /tmp/velmora-wine-printer.XXXXXX)
trap 'rm -rf "$work"' EXIT
lay_out() {
  rm -rf "$work/printer" "$work/dir"
  mkdir -p "$work/printer" "$work/dir"
  echo program > "$work/printer/rotulana-demo-printer"
  echo kept > "$work/dir/file"
}
lay_out
status=0
while IFS='|' read -r name args; do
  # shellcheck disable=SC2086 # the table's words are the arguments
  out=$(eval "\"$script\" $args" 2>&1)
  rc=$?
  if [[ $rc -ne 2 || $out != *"usage: wine-printer.sh start DEMO_PRINTER DIR | stop DIR"* ]]; then
    echo "FAIL $name: exit $rc, said: $out"
    status=1
  fi
  if [[ ! -f $work/printer/rotulana-demo-printer || ! -f $work/dir/file ]]; then
    echo "FAIL $name: a path it was given was removed"
    status=1
    lay_out
  fi
done <<TABLE
start without its folder|start "$work/printer/rotulana-demo-printer"
start with nothing|start
stop without its folder|stop
stop with an empty folder|stop ""
start with one argument too many|start "$work/printer/rotulana-demo-printer" "$work/dir" "$work/dir"
stop with one argument too many|stop "$work/dir" "$work/printer"
no command|
unknown command|restart "$work/dir"
TABLE
# A stop with its folder and nothing started there succeeds and leaves the folder.
if ! "$script" stop "$work/dir" || [[ ! -f $work/dir/file ]]; then
  echo "FAIL stop DIR with nothing started"
  status=1
fi
[[ $status -eq 0 ]] && echo "wine-printer.sh refuses every incomplete command line"
exit $status
