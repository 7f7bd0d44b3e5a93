# inspector (vaduzided): system statistics, journal and syslog control.
#
# It edits /etc/systemd/journald.conf and /etc/rsyslog.d, and starts
# journalctl and systemctl. Here it runs in the private mount namespace of
# tests/support/system/sandbox (root only): /etc and /var/log are overlays
# whose changes land in $RUN_DIR/vaduzided-state, the journal is a small
# fixture, and systemctl, journalctl's flush and vacuum, reboot and poweroff
# are stand-ins that only log their calls (vaduzided-state/calls.log). The
# program runs without the capabilities to set the clock or reboot, and a
# preloaded stand-in for clock_settime records what "clock/set" asks for in
# $RUN_DIR/vaduzided-clock.log.

vaduzided_start() {
  local sys="$ULVO_ROOT/tests/support/system"
  if [ "$(id -u)" != 0 ]; then
    echo "run: vaduzided needs root for its private mount namespace; not started" >&2
    return 1
  fi
  mkdir -p "$RUN_DIR/vaduzided-journal"
  printf '%s\n' \
    "__REALTIME_TIMESTAMP=$(date +%s)000000" "__MONOTONIC_TIMESTAMP=1" \
    "_BOOT_ID=0123456789abcdef0123456789abcdef" "_HOSTNAME=bus7" "SYSLOG_IDENTIFIER=doors" \
    "_SYSTEMD_UNIT=doors.service" "PRIORITY=3" "MESSAGE=door 2 jammed" "" \
    "__REALTIME_TIMESTAMP=$(date +%s)000001" "__MONOTONIC_TIMESTAMP=2" \
    "_BOOT_ID=0123456789abcdef0123456789abcdef" "_HOSTNAME=bus7" "SYSLOG_IDENTIFIER=doors" \
    "_SYSTEMD_UNIT=doors.service" "PRIORITY=6" "MESSAGE=door 2 closed" "" |
    "$sys/make-journal" "$RUN_DIR/vaduzided-journal/system.journal"
  # Embedded defaults; only the broker differs (a free port, not 1883).
  printf '{"mqtt": {"url": "%s"}}' "$ULVO_BROKER_URL" >"$RUN_DIR/vaduzided.json"
  # clock_settime only records the time asked for (vaduzided-clock.log).
  ULVO_SANDBOX_PRELOAD="$BUILD_DIR/libvaduzided_clock_shim.so" ULVO_CLOCK_SHIM_LOG="$RUN_DIR/vaduzided-clock.log" \
  run_bg vaduzided "$sys/sandbox" "$RUN_DIR/vaduzided-state" --journal "$RUN_DIR/vaduzided-journal" -- \
    "$BUILD_DIR/vaduzided" -f "$RUN_DIR/vaduzided.json" -e
  mqtt_wait_match ulvo/vaduzided/status '"service":true' 15 >/dev/null ||
    echo "run: vaduzided did not come up (see $RUN_DIR/vaduzided.log)" >&2
}

vaduzided_try() {
  local p=$ULVO_BROKER_PORT
  echo "inspector (vaduzided), base topic ulvo/vaduzided; log $RUN_DIR/vaduzided.log"
  echo "  watch:      mosquitto_sub -p $p -t 'ulvo/vaduzided/#' -v"
  echo "  statistics: mosquitto_pub -p $p -t ulvo/vaduzided/stats/cpu/get -m ''   (also memory, disks, logs)"
  echo "  settings:   mosquitto_pub -p $p -t ulvo/vaduzided/config/set -m '{\"logs\": {\"syslog\": {\"url\": \"logs.example:514\"}}}'"
  echo "  journal:    mosquitto_pub -p $p -t ulvo/vaduzided/logs/get -m '{\"level\": 7}'"
  echo "  clock:      mosquitto_pub -p $p -t ulvo/vaduzided/clock/get -m ''"
  echo "  set clock:  mosquitto_pub -p $p -t ulvo/vaduzided/clock/set -m '{\"local\": \"20240105T134501+0000\"}'   (recorded in $RUN_DIR/vaduzided-clock.log)"
  echo "  reboot:     mosquitto_pub -p $p -t ulvo/vaduzided/power/reboot/request/1 -m ''   (refused: not allowed in the settings file)"
  echo "  what it changed: $RUN_DIR/vaduzided-state/etc.upper, tools it called: $RUN_DIR/vaduzided-state/calls.log"
}

vaduzided_demo() {
  step "status is retained" '"service": *true' mqtt_wait ulvo/vaduzided/status 5
  step "info is retained" '"type":"vaduzided","version":"1.0.17"' mqtt_wait ulvo/vaduzided/info 5
  step "stats/cpu/get answers on stats/cpu" '"coreCount":[0-9]+.*"usage":' \
    mqtt_call ulvo/vaduzided/stats/cpu/get '' 10 ulvo/vaduzided/stats/cpu
  step "clock/get answers on clock" '"local":"[0-9]{8}T[0-9]{6}[-+][0-9]{4}"' \
    mqtt_call ulvo/vaduzided/clock/get '' 10 ulvo/vaduzided/clock
  step "clock/set reaches only the stand-in for clock_settime" '"utc":' \
    mqtt_call ulvo/vaduzided/clock/set '{"local": "20240105T134501+0000"}' 10 ulvo/vaduzided/clock
  step "the stand-in recorded the time asked for" '^[0-9]+$' cat "$RUN_DIR/vaduzided-clock.log"
  step "logs/get answers with the journal" 'door 2 jammed' \
    mqtt_call ulvo/vaduzided/logs/get '{"level": 7}' 10 ulvo/vaduzided/logs
  step "journald.conf changed only in the private /etc" 'SystemMaxUse=350M' \
    cat "$RUN_DIR/vaduzided-state/etc.upper/systemd/journald.conf"
}
