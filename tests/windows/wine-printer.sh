#!/usr/bin/env bash
# The printer of the Windows spooler tests: the project's demo printer (a private CUPS with
# one raw queue to a listener that keeps each job as a file), built by the Linux build, its
# twin named outside the Windows code pages' common letters (Zebra_Łódź, the same printer),
# a queue that refuses every job, and a paused queue whose jobs wait.
#   wine-printer.sh start DEMO_PRINTER DIR   queues Zebra_Wine, Zebra_Łódź, Zebra_Recusa and
#                                            Zebra_Pausada, jobs in DIR/jobs, socket in DIR/ready
#   wine-printer.sh stop DIR
set -euo pipefail
usage() { echo "usage: wine-printer.sh start DEMO_PRINTER DIR | stop DIR${1:+ ($1)}" >&2; exit 2; }
# Each command takes exactly its arguments: a missing one must never shift another into DIR,
# which is removed and made again.
case "${1:-} $#" in
  "start 3") dir=$3 ;;
  "stop 2") dir=$2 ;;
  start\ *|stop\ *) usage "wrong number of arguments for $1" ;;
  *) usage ;;
esac
[[ -n "$dir" && "$dir" != / ]] || usage "no folder given"
case "$1" in
  start)
    "$0" stop "$dir"
    rm -rf "$dir" && mkdir -p "$dir/jobs"
    "$2" --jobs "$dir/jobs" --queue Zebra_Wine --ready "$dir/ready.tmp" > "$dir/printer.log" 2>&1 &
    echo $! > "$dir/pid"
    for _ in $(seq 100); do
      if [[ -s "$dir/ready.tmp" ]]; then
        CUPS_SERVER=$(<"$dir/ready.tmp") && export CUPS_SERVER
        lpadmin -p Zebra_Recusa -E -v socket://127.0.0.1:9 && cupsreject Zebra_Recusa
        device=$(lpstat -v Zebra_Wine | sed 's/^device for Zebra_Wine: //')
        lpadmin -p Zebra_Łódź -E -v "$device"
        # The same printer behind a paused queue: its jobs wait.
        lpadmin -p Zebra_Pausada -E -v "$device" && cupsdisable Zebra_Pausada
        mv "$dir/ready.tmp" "$dir/ready"
        exit 0
      fi
      kill -0 "$(<"$dir/pid")" 2>/dev/null || break
      sleep 0.1
    done
    cat "$dir/printer.log" >&2
    exit 1
    ;;
  stop)
    if [[ -f "$dir/pid" ]]; then
      pid=$(<"$dir/pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$dir/pid" "$dir/ready"
    fi
    ;;
esac
