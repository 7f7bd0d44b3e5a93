#!/usr/bin/env bash
# The run's stop signals only the processes it started while each id is still
# that process: a remembered id that another process of the machine took
# over after the run's process ended is left alone, by the stop of the whole
# run (run_cleanup) and by end_process. A process of the run that still runs
# is ended. Exits 1 naming what went wrong.
set -euo pipefail
ULVO_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-run-reused.XXXXXX")
export ULVO_ROOT RUN_DIR
source "$ULVO_ROOT/scripts/run.d/lib/common.sh"

# The stand-in for a process of the machine: not a child of this shell (its
# parent ends at once), ending by itself within two minutes.
( timeout 120 sleep 120 >/dev/null 2>&1 & echo $! >"$RUN_DIR/other.pid" )
other=$(cat "$RUN_DIR/other.pid")
cleanup() {
  kill "$other" 2>/dev/null || true
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT

# A process of the run that ended long ago ...
run_bg gone sleep 0.2
gone=$RUN_BG_PID
wait "$gone" || true
# ... whose id the other process took over: the run remembers the id with the
# start time of its own process, which the other one cannot share.
for i in "${!_run_pids[@]}"; do
  [ "${_run_pids[i]}" = "$gone" ] && _run_pids[i]=$other
done
_run_started[$other]=${_run_started[$gone]:-}
# A process of the run that still runs, to be ended.
run_bg alive timeout 120 sleep 120
alive=$RUN_BG_PID
alive_start=$(cut -d' ' -f22 "/proc/$alive/stat")

status=0
end_process "$other" 2
run_cleanup
if ! kill -0 "$other" 2>/dev/null; then
  echo "FAIL run reused id: the stop ended a process the run did not start (its id was reused)" >&2
  status=1
fi
if [ "$(cut -d' ' -f22 "/proc/$alive/stat" 2>/dev/null)" = "$alive_start" ]; then
  echo "FAIL run reused id: the run's own process was not ended" >&2
  status=1
fi
((status == 0)) && echo "run reused id: the process that took over the id runs on; the run's own ended"
exit $status
