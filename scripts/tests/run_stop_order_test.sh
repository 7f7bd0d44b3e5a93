#!/usr/bin/env bash
# The run's stop ends the services before the broker: a service that
# publishes its last status when it is told to stop (as every service does)
# still finds the broker. Exits 1 when the publication did not reach it.
set -euo pipefail
ULVO_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-run-stop.XXXXXX")
export ULVO_ROOT RUN_DIR
trap 'rm -rf "$RUN_DIR"' EXIT
source "$ULVO_ROOT/scripts/run.d/lib/common.sh"

broker_start
# A stand-in service: on SIGTERM it takes a moment, as a service finishing
# its work does, then publishes its last status and notes that it was taken.
run_bg service bash -c '
  trap "sleep 0.3; timeout 5 mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT -q 1 -t ulvo/test/status \
        -m \"{\\\"service\\\": false}\" && touch \"$RUN_DIR/published\"; exit 0" TERM
  while :; do sleep 0.05; done'
sleep 0.5
run_cleanup
if [ -e "$RUN_DIR/published" ]; then
  echo "run stop order: the service's last status reached the broker"
  exit 0
fi
echo "FAIL run stop order: the broker was gone before the service's last status" >&2
exit 1
