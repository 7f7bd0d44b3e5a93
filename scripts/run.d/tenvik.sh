# Tenvik, the IO-board service, in front of the simulated IO board served on a
# pty linked at $RUN_DIR/lpc. The system's "shutdown" is replaced by a stub
# that only logs to $RUN_DIR/shutdown.log, so the board's power-off notice
# never reaches the real one. TCP line protocol on 1414 when free.

tenvik_port_free() {
  /usr/bin/python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1])))' "$1" 2>/dev/null
}

tenvik_start() {
  TENVIK_DEVICE="$RUN_DIR/lpc"
  TENVIK_TCP_PORT=1414
  tenvik_port_free "$TENVIK_TCP_PORT" || take_port TENVIK_TCP_PORT
  mkdir -p "$RUN_DIR/tenvik-tools"
  cat >"$RUN_DIR/tenvik-tools/shutdown" <<STUB
#!/bin/sh
echo "shutdown \$*" >> "$RUN_DIR/shutdown.log"
STUB
  chmod 755 "$RUN_DIR/tenvik-tools/shutdown"
  run_bg lpc "$BUILD_DIR/sim/lpc/sim_lpc_board" "$TENVIK_DEVICE"
  local i
  for i in $(seq 50); do [ -e "$TENVIK_DEVICE" ] && break; sleep 0.1; done
  # Embedded defaults, except the broker's address when it is not 127.0.0.1:1883.
  if [ "$ULVO_BROKER_PORT" != 1883 ]; then
    cat >"$RUN_DIR/tenvik.json" <<CONF
{"mqtt": {"url": "127.0.0.1:$ULVO_BROKER_PORT", "base": "ulvo/tenvik"}}
CONF
  fi
  run_bg tenvik env PATH="$RUN_DIR/tenvik-tools:$PATH" \
    "$BUILD_DIR/tenvik" -d "$TENVIK_DEVICE" -f "$RUN_DIR/tenvik.json" -p "$TENVIK_TCP_PORT" -e
  mqtt_wait_match ulvo/tenvik/status '"service":true' 20 >/dev/null ||
    echo "run: tenvik did not come up (see $RUN_DIR/tenvik.log)" >&2
}

tenvik_try() {
  local p="mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT"
  echo "Tenvik (simulated IO board on $TENVIK_DEVICE, TCP on 127.0.0.1:$TENVIK_TCP_PORT, log $RUN_DIR/tenvik.log):"
  echo "  mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t 'ulvo/tenvik/#' -v"
  echo "  $p -t ulvo/tenvik/status/get -m ''"
  echo "  $p -t ulvo/tenvik/audio/mute/set -m false"
  echo "  $p -t ulvo/tenvik/config/get -m ''"
  echo "  mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t 'ulvo/tenvik/led/color/set/response/#' -v &"
  echo "  $p -t ulvo/tenvik/led/color/set/request/1 -m '{\"r\":255,\"g\":64,\"b\":0}'"
  echo "  $p -t ulvo/tenvik/lcd/draw/text/request/2 -m '{\"text\":\"Hello\",\"x\":4,\"y\":4}'"
  echo "  printf 'getFWVer\\n' | socat -t1 - TCP:127.0.0.1:$TENVIK_TCP_PORT"
  echo "  printf 'help\\n' | socat -t1 - TCP:127.0.0.1:$TENVIK_TCP_PORT"
  echo "  printf 'setLEDPattern,3,500,255,500,0\\n' | socat -t1 - TCP:127.0.0.1:$TENVIK_TCP_PORT"
}

tenvik_tcp() {
  printf '%s\n' "$1" | socat -t1 - "TCP:127.0.0.1:$TENVIK_TCP_PORT"
}

# Sets audio/mute and prints the "audio" node read afterwards.
tenvik_mute() {
  mqtt_pub ulvo/tenvik/audio/mute/set false
  mqtt_call ulvo/tenvik/audio/get "" 5
}

# The names "help" lists, on one line.
tenvik_help() {
  tenvik_tcp help | tr -d '\r' | tail -n +2 | paste -sd' '
}

tenvik_demo() {
  step "status is retained" '"service": *true' mqtt_wait ulvo/tenvik/status 5
  step "info is retained" '"type": *"tenvik".*"version": *"1\.0\.13"' mqtt_wait ulvo/tenvik/info 5
  step "audio/mute set, audio read again" '"mute": *false' tenvik_mute
  step "led/color/set call" '"completed": *true' mqtt_call ulvo/tenvik/led/color/set '{"r":255,"g":64,"b":0}' 5
  step "lcd/draw/text call" '"completed": *true.*"objectId": *[0-9]+' mqtt_call ulvo/tenvik/lcd/draw/text '{"text":"Hello","x":4,"y":4}' 5
  step "getFWVer over TCP" 'Tenvik 1\.0\.13.*ok,[0-9.]+' tenvik_tcp getFWVer
  step "help over TCP" '^clearLEDState debug .* setSerialProtocol updateFW ok$' tenvik_help
}
