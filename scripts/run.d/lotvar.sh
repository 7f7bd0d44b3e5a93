# Lotvar, the location service, on its built-in defaults from a folder of its
# own: "lotvar -s" writes its "Lotvar.conf" there (broker localhost:1883);
# only the broker port is changed when the run's broker is elsewhere. It runs
# in a umockdev test bed holding a simulated Quectel EC25 on USB, whose AT
# and GNSS ports ("/dev/ec25.at", "/dev/ec25.gps") the modem simulator serves
# with a generated drive, in a lock folder of its own; "routes/drive.nmea" is
# a drive to replay without a modem. Its two connections (GPS half "Lotvar", location half "LocationManager") leave
# the retained will {"service": false} on their status topics when it stops.

lotvar_start() {
  local dir="$RUN_DIR/lotvar"
  mkdir -p "$dir"
  # The GNSS assistance server on loopback, serving a sample file: the
  # program's built-in address is an outside host, which no run contacts.
  take_port LOTVAR_ASSIST_PORT
  [ -s "$RUN_DIR/xtra.bin" ] || head -c 60000 /dev/urandom >"$RUN_DIR/xtra.bin"
  run_bg lotvar-assist /usr/bin/python3 "$ULVO_ROOT/sim/agps/assist_server.py" "$RUN_DIR/xtra.bin" \
    --port "$LOTVAR_ASSIST_PORT"
  # A copy, not a link: Lotvar looks for its settings beside the program.
  cp "$BUILD_DIR/lotvar" "$dir/lotvar"
  if [ ! -s "$dir/Lotvar.conf" ]; then
    (cd "$dir" && ./lotvar -s >/dev/null 2>&1)
    if [ "$ULVO_BROKER_PORT" != 1883 ]; then
      # The port line of the [mqtt] group only.
      sed -i "/^\[mqtt\]\$/,/^\[/ s/^port=1883\$/port=$ULVO_BROKER_PORT/" "$dir/Lotvar.conf"
    fi
  fi
  # The [assistedData] group's address and port: the run's assistance server.
  sed -i -e "/^\[assistedData\]\$/,/^\[/ s|^url=.*|url=http://127.0.0.1/xtra.bin|" \
    -e "/^\[assistedData\]\$/,/^\[/ s|^port=.*|port=$LOTVAR_ASSIST_PORT|" "$dir/Lotvar.conf"
  # The modem's drive, and another one to replay through the simulation topics.
  mkdir -p "$dir/routes"
  /usr/bin/python3 "$ULVO_ROOT/sim/gnss/make_track.py" "$dir/track.nmea" "$dir/track.json" \
    --count 900 --lat 60.1699 --lon 24.9384 --course 45 --knots 20 \
    --date "$(date -u +%F)" --time "$(date -u +%H%M%S)" >/dev/null
  /usr/bin/python3 "$ULVO_ROOT/sim/gnss/make_track.py" "$dir/routes/drive.nmea" "$dir/routes/drive.json" \
    --count 300 --lat 59.3293 --lon 18.0686 --course 90 --knots 25 \
    --date "$(date -u +%F)" >/dev/null
  lotvar_location_setup "$dir"
  # A lock folder of its own, as the program tests have: the serial ports'
  # lock files in the machine's /run/lock would keep a second run's Lotvar
  # from its ports of the same names. (Not root: in a user namespace.)
  local private=(unshare -m)
  [ "$(id -u)" = 0 ] || private=(unshare -r -m)
  run_bg lotvar "${private[@]}" /bin/sh -c 'mount -t tmpfs tmpfs /run/lock && exec "$0" "$@"' \
    "$BUILD_DIR/sim/modem/modem_testbed" --model EC25 --track "$dir/track.nmea" -- \
    /bin/sh -c 'cd "$1" && exec ./lotvar -e' sh "$dir"
  LOTVAR_PID=$!
  local i
  for i in $(seq 100); do
    [ "$(lotvar_connections | wc -l)" -ge 2 ] && return 0
    sleep 0.1
  done
  echo "run: lotvar did not connect (see $RUN_DIR/lotvar.log)" >&2
}

# "private" when Lotvar's mounts (its lock folder) are apart from the run's.
lotvar_lock_folder() {
  local ours theirs
  ours=$(readlink /proc/self/ns/mnt)
  theirs=$(readlink "/proc/$LOTVAR_PID/ns/mnt") || return 1
  [ "$ours" != "$theirs" ] && grep -q ' /run/lock ' "/proc/$LOTVAR_PID/mountinfo" && echo private
}

# The broker's lines for the two connections.
lotvar_connections() {
  grep -E 'as (Lotvar|LocationManager) ' "$RUN_DIR/mosquitto.log" 2>/dev/null
}

# Stops Lotvar and prints the retained messages on both status topics.
# (The broker may take a moment to notice the closed connections: up to 10 s.)
lotvar_stop_and_show_wills() {
  end_process "$LOTVAR_PID"
  local i out
  for i in $(seq 20); do
    out=$(mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -v --retained-only -W 3 -C 2 \
      -t ulvo/gps/status -t ulvo/location/status 2>/dev/null | sort)
    [ "$(grep -c '{"service": false}' <<<"$out")" = 2 ] && break
    sleep 0.5
  done
  echo "$out"
}

# lotvar_gps_wait TOPIC REGEX SECONDS [COUNT]: the first COUNT messages on
# TOPIC (compact JSON, one a line) from the first that matches REGEX.
lotvar_gps_wait() {
  local topic=$1 re=$2 secs=$3 count=${4:-1} hex json seen=0
  while IFS= read -r hex; do
    json=$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(json.loads(bytes.fromhex(sys.argv[1]))))' \
      "$hex" 2>/dev/null) || continue
    if ((seen > 0)) || [[ $json =~ $re ]]; then
      printf '%s\n' "$json"
      seen=$((seen + 1))
      ((seen >= count)) && return 0
    fi
  done < <(timeout "$secs" mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t "$topic" -F '%x' 2>/dev/null)
  ((seen > 0))
}

# Replays routes/drive.nmea without the modem, then goes back to the modem.
lotvar_replay() {
  mqtt_pub ulvo/gps/sim/enable '{}'
  mqtt_pub ulvo/gps/sim/start '{"file": "routes/drive.nmea", "speed": 5}'
  lotvar_gps_wait ulvo/gps/data '"gps": false' 15 2
  mqtt_pub ulvo/gps/sim/disable '{}'
}

lotvar_try() {
  echo "Lotvar (settings in $RUN_DIR/lotvar/Lotvar.conf, log in $RUN_DIR/lotvar.log):"
  echo "  mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t 'ulvo/gps/#' -t 'ulvo/location/#' -v"
  echo "  # the GPS half: info, status and configuration, plain or as requests"
  echo "  mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t ulvo/gps/info/get -n"
  echo "  mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t ulvo/gps/status/get/request/1 -n  # answer on .../response/1"
  echo "  # replay an NMEA file of the routes folder instead of the modem's fixes:"
  echo "  mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t ulvo/gps/sim/enable -m '{}'"
  echo "  mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t ulvo/gps/sim/start -m '{\"file\": \"routes/drive.nmea\"}'"
  echo "  mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t ulvo/gps/sim/disable -m '{}'"
  echo "  grep -E 'as (Lotvar|LocationManager) ' $RUN_DIR/mosquitto.log"
  echo "  # the assistance server, here on port $LOTVAR_ASSIST_PORT:"
  echo "  /usr/bin/python3 $ULVO_ROOT/sim/agps/assist_server.py FILE"
  lotvar_try_location
  echo "  kill $LOTVAR_PID   # the broker then publishes {\"service\": false} on both status topics"
}

# The size of the assistance file the run's server hands out.
lotvar_assist_size() {
  /usr/bin/python3 -c 'import sys, urllib.request; print(len(urllib.request.urlopen(sys.argv[1], timeout=5).read()))' \
    "http://127.0.0.1:$LOTVAR_ASSIST_PORT/xtra.bin"
}

lotvar_demo() {
  local conf="$RUN_DIR/lotvar/Lotvar.conf"
  step "settings file written with the 162 defaults, private" '^162 600$' \
    sh -c "echo \$(grep -c '=' '$conf') \$(stat -c %a '$conf')"
  step "broker on the run's port" "^port=$ULVO_BROKER_PORT\$" grep -x "port=$ULVO_BROKER_PORT" "$conf"
  step "assisted data from the run's loopback server" "^url=http://127.0.0.1/xtra.bin port=$LOTVAR_ASSIST_PORT\$" \
    sh -c "echo \$(sed -n '/^\[assistedData\]\$/,/^\[/p' '$conf' | grep -E '^(url|port)=' | sort -r)"
  step "the assistance server hands out its sample file" '^60000$' lotvar_assist_size
  step "a lock folder of its own: another run's serial-port locks stay apart" '^private$' lotvar_lock_folder
  step "two connections, clean session, keep-alive 60" \
    'as (Lotvar|LocationManager) \(p2, c1, k60.*as (Lotvar|LocationManager) \(p2, c1, k60' lotvar_connections
  step "the simulated EC25 initialised with the assistance file: ulvo/gps/info" \
    '"assisted": true.*"firmware": "EC25EFAR06A06M4G".*"imei": "866758040123456".*"pid": "125".*"vid": "2c7c"' \
    lotvar_gps_wait ulvo/gps/info '"imei": "[0-9]+' 120
  step "ulvo/gps/status: a fix, state ok" '"fix": [12], "satellites": null, "state": 2' \
    lotvar_gps_wait ulvo/gps/status '"fix": [12]' 60
  step "ulvo/gps/data follows the modem's drive" '("gps": true.*"latitude": "60\.[0-9]{6}".*){3}' \
    lotvar_gps_wait ulvo/gps/data '"gps": true' 30 3
  step "replaying routes/drive.nmea without the modem" '("gps": false.*"latitude": "59\.[0-9]{6}".*){2}' lotvar_replay
  step "back on the modem's fixes" '"gps": true' lotvar_gps_wait ulvo/gps/data '"gps": true' 30
  lotvar_demo_location
  step "after the stop: retained wills on both status topics" \
    'ulvo/gps/status \{"service": false\}.*ulvo/location/status \{"service": false\}' lotvar_stop_and_show_wills
}

# ---- The location half: the sample route, its drive and the trip record's
# upload to a loopback FTP server.

LOTVAR_SAMPLE="$ULVO_ROOT/lotvar/samples/sample-5k"

# Settings of the location half in the run's "Lotvar.conf": the IO-board
# service's event topic for the ignition, records on and uploaded to the
# run's FTP server (pyftpdlib, anonymous, into $RUN_DIR/ftp); the sample's
# NMEA file in the "routes" folder for the simulated-route variant.
lotvar_location_setup() {
  local dir=$1
  take_port LOTVAR_FTP_PORT
  mkdir -p "$RUN_DIR/ftp" "$dir/routes"
  run_bg lotvar-ftp /usr/bin/python3 "$ULVO_ROOT/tests/support/ftp_server.py" "$LOTVAR_FTP_PORT" \
    "$RUN_DIR/ftp" "$RUN_DIR/ftp-commands.log"
  sed -i -e "/^\[locsub\]\$/,/^\[/ s|^ignition=.*|ignition=ulvo/tenvik/event|" \
    -e "/^\[RouteRecorder\]\$/,/^\[/ s|^enabled=.*|enabled=true|" \
    -e "/^\[RouteRecorder\]\$/,/^\[/ s|^ftp=.*|ftp=ftp://127.0.0.1:$LOTVAR_FTP_PORT/records|" "$dir/Lotvar.conf"
  cp "$LOTVAR_SAMPLE/sample-5k.drive.nmea" "$dir/routes/"
}

lotvar_try_location() {
  echo "  # load the sample route (simulated: the GPS half plays routes/sample-5k.drive.nmea), watch the trip:"
  echo "  mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t ulvo/location/route/set -f $LOTVAR_SAMPLE/tram.json"
  echo "  # as a live route (\"mode\": 0) its drive comes as fixes, e.g. replayed without the GPS half:"
  echo "  /usr/bin/python3 $ULVO_ROOT/sim/route/replay_fixes.py $LOTVAR_SAMPLE/sample-5k.drive.nmea --port $ULVO_BROKER_PORT"
  echo "  mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -v -t ulvo/location/event -t ulvo/location/data -t ulvo/location/distances"
  echo "  mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t ulvo/location/route/stop -m '{}'"
  echo "  # trip records go up 5 s after each trip into $RUN_DIR/ftp/records/<serial>/"
}

# The messages of a topic in the log (one "topic hex-payload" line each),
# one compact JSON document a line.
lotvar_logged() {
  /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    topic, _, payload = line.strip().partition(" ")
    if topic == sys.argv[2]:
        print(json.dumps(json.loads(bytes.fromhex(payload))))' "$RUN_DIR/location-events.log" "$1"
}

# The stop events of the trip so far: "type stop-name" lines.
lotvar_trip_events() {
  lotvar_logged ulvo/location/event |
    /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    print(e["type"], e.get("poi", e.get("stop", {})).get("name"))'
}

# Waits up to 120 s for an approach, an arrival and a departure.
lotvar_wait_stop_events() {
  local i out
  for i in $(seq 240); do
    out=$(lotvar_trip_events 2>/dev/null)
    if grep -q '^approaching' <<<"$out" && grep -q '^arrived' <<<"$out" && grep -q '^leaving' <<<"$out"; then
      break
    fi
    sleep 0.5
  done
  echo "$out"
}

# The last data message's status and route status, and its stop fields.
lotvar_last_data() {
  lotvar_logged ulvo/location/data | tail -1 |
    /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["status"], d["rpo"], d["rst"], d["ast"], (d["route"] or {}).get("id"))'
}

# Stops the route; prints the trip's last data message.
lotvar_stop_trip() {
  mqtt_pub ulvo/location/route/stop '{}'
  sleep 1
  lotvar_logged ulvo/location/data | grep TRIP_END
}

# The archives that arrived on the FTP server (up to 30 s).
lotvar_uploaded() {
  local i
  for i in $(seq 60); do
    ls "$RUN_DIR"/ftp/records/*/*.zip >/dev/null 2>&1 && break
    sleep 0.5
  done
  (cd "$RUN_DIR/ftp" && ls records/*/*.zip && unzip -Z1 records/*/*.zip)
}

lotvar_demo_location() {
  mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -F '%t %x' -t ulvo/location/event -t ulvo/location/data \
    -t ulvo/location/distances -t ulvo/location/error >"$RUN_DIR/location-events.log" 2>/dev/null &
  local sub=$!
  remember_process "$sub"
  sleep 0.3
  # The sample is a simulated route: the GPS half plays its drive
  # (routes/sample-5k.drive.nmea) at real speed, as the stops' 3 s debounce
  # runs on real time.
  step "the sample route loads" '"completed": true' \
    mqtt_call ulvo/location/route/set "$(cat "$LOTVAR_SAMPLE/tram.json")"
  step "the route topic holds the request" '"id": "sample-5k"' mqtt_wait ulvo/location/route 5
  step "the GPS half plays the route's drive (ulvo/gps/status)" '"file": ".*/routes/sample-5k\.drive\.nmea"' \
    mqtt_wait_match ulvo/gps/status '"file": ".*sample-5k' 10
  step "approach, arrival and departure along the drive" \
    '(approaching|arrived|leaving).*(approaching|arrived|leaving).*(approaching|arrived|leaving)' \
    lotvar_wait_stop_events
  step "one data message per fix: status = rpo, on the sample route" '^(ONSTOP|IN_BETWEEN|ARRIVAL|DEPARTURE) \1 ON_ROUTE [A-Z]+ sample-5k$' \
    lotvar_last_data
  step "stop distances while the route runs" '"distance"' mqtt_wait ulvo/location/distances 8
  step "a mistyped route is answered on the error topic" '"completed": false.*Invalid route received' \
    mqtt_call ulvo/location/route/set '{"route": {"id": 5}}'
  step "... and the sample trip goes on" '"id": "sample-5k"' mqtt_call ulvo/location/route/get '{}'
  step "route stop ends the trip" '"status": "TRIP_END"' lotvar_stop_trip
  end_process "$sub" 5
  step "5 s after the trip its record is uploaded (zip, serial-number folder)" \
    'records/[^/]+/[0-9]{8}_[0-9]{6}_.*_Rec\.zip.*_Rec\.kml' lotvar_uploaded
}
