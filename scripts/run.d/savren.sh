# Savren, the passenger-screen manager, in front of a simulated TQ40RV25
# screen on 127.0.0.1 (port 6000 when free). Savren's built-in screen address
# is on the vehicle's private network, so it always gets a settings file that
# points it at the simulator.

savren_port_free() {
  /usr/bin/python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1])))' "$1" 2>/dev/null
}

savren_start() {
  SAVREN_SCREEN_PORT=6000
  savren_port_free "$SAVREN_SCREEN_PORT" || take_port SAVREN_SCREEN_PORT
  run_bg screen "$BUILD_DIR/sim/screen/screen_sim" --port "$SAVREN_SCREEN_PORT"
  local url=""
  if [ "$ULVO_BROKER_PORT" != 1883 ]; then
    url=", \"mqtt\": {\"url\": \"127.0.0.1:$ULVO_BROKER_PORT\"}"
  fi
  cat >"$RUN_DIR/savren.json" <<CONF
{"screen": {"address": "127.0.0.1", "port": $SAVREN_SCREEN_PORT}$url}
CONF
  run_bg savren "$BUILD_DIR/savren" -f "$RUN_DIR/savren.json" -vv -e
  mqtt_wait_match ulvo/savren/status '"service":true' 15 >/dev/null ||
    echo "run: savren did not come up (see $RUN_DIR/savren.log)" >&2
}

savren_try() {
  local p="mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT"
  echo "Savren (screen simulator on 127.0.0.1:$SAVREN_SCREEN_PORT, frames in $RUN_DIR/screen.log):"
  echo "  mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t 'ulvo/savren/#' -v"
  echo "  $p -t ulvo/savren/route/set -m '{\"lang1\":\"Γραμμή 5\",\"lang2\":\"Line 5\"}'"
  echo "  $p -t ulvo/savren/message/set -m '{\"lang1\":\"Καλό ταξίδι\",\"lang2\":\"Have a good trip\"}'"
  echo "  $p -t ulvo/savren/forecast/set -m '{\"next\":[{\"lang1\":\"Σύνταγμα\",\"lang2\":\"Syntagma\",\"eta\":$(( ($(date +%s) + 600) * 1000 ))}]}'"
  echo "  $p -t ulvo/savren/status/get -m ''"
  echo "  tail -f $RUN_DIR/screen.log"
}

# Publishes a route and a forecast and prints the frames the screen got.
savren_show_frames() {
  local eta=$(( ($(date +%s) + 3725) * 1000 )) i
  mqtt_pub ulvo/savren/route/set '{"lang1":"Γραμμή 5 ± Πειραιάς","lang2":"Line 5"}'
  mqtt_pub ulvo/savren/forecast/set \
    "{\"previous\":[{\"lang1\":\"Ομόνοια\",\"lang2\":\"Omonia\"}],\"next\":[{\"lang1\":\"Σύνταγμα\",\"lang2\":\"Syntagma\",\"eta\":$eta},{\"lang1\":\"Ακρόπολη\"}]}"
  for i in $(seq 50); do
    grep -q 'CMD=FORECAST' "$RUN_DIR/screen.log" && break
    sleep 0.1
  done
  grep -E 'CMD=(ONLYROUTE|FORECAST)' "$RUN_DIR/screen.log"
}

savren_demo() {
  step "Savren is up, its status retained" '"service":true' mqtt_wait ulvo/savren/status 5
  step "route/set and forecast/set reach the screen (texts decoded from code page 1253)" \
    'ROUTE=Γραμμή 5 € Πειραιάς \| Line 5.*CMD=FORECAST.*NEXT STOP: 1 h 2 min.*NEXT=Σύνταγμα,Syntagma' \
    savren_show_frames
}
