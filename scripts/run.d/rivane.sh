# Rivane, the contactless-card manager, on the simulated payment terminal:
# terminal_sim links its pseudo-terminal at $RUN_DIR/rivane/rfid, with the
# production SAM in slot 0 and a personalised UlvoDESv3 card in the field, and
# takes "card in [IMAGE]", "card out", "slot N in|out", "silent", "back" on a
# control socket. The run offers the card images that its SAM and its
# settings read (RIVANE_IMAGES, each read by the demonstration): the
# simulator takes any image of sim/images, but the other personalised ones
# were made with other SAMs' keys (the Ultralight ones with
# sam-ultralight.sam's password and signature keys, which the production SAM
# lacks: "verifyPassword: Error authenticating password"), and the blank
# ones hold no layout the run maps. With --terminal orsine, Orsine (orsine-sim) serves the same
# scenario there instead, so the card read goes through Orsine, the reader
# library and the simulated RC663. Rivane runs from a folder of its own (it
# keeps "rivane.conf" and "ks.dat" beside itself), pointed at the private broker.
source "$ULVO_ROOT/scripts/run.d/lib/orsine.sh"

RIVANE_SCENARIO="$ULVO_ROOT/sim/images/demo-terminal.json"
# The card images the run offers: the scenario's card first.
RIVANE_IMAGES="ulvodesv3-production.img ulvodesv2-production.img"
# The demonstration SAM's unlock key (the host key of its entry 02), given as
# a setting: the built-in keys are installation secrets supplied when the
# build is configured.
RIVANE_DEMO_SAM_KEY="7F3A9C51E20B64D8A15C37F09E2B4D6A"

rivane_check() {
  [ "${RUN_TERMINAL:-terminal_sim}" = orsine ] || return 0
  orsine_terminal_folder rivane-terminal "$RIVANE_SCENARIO" || return 1
  RIVANE_TERMINAL_DIR=$ORSINE_FOLDER
  RIVANE_TERMINAL_SCENARIO=$ORSINE_FOLDER_SCENARIO
  orsine_terminal_check "$RIVANE_TERMINAL_DIR" "$RIVANE_SCENARIO"
}

rivane_start() {
  RIVANE_DIR="$RUN_DIR/rivane"
  RIVANE_CONTROL="$RUN_DIR/terminal.sock"
  mkdir -p "$RIVANE_DIR"
  ln -sf "$BUILD_DIR/rivane" "$RIVANE_DIR/rivane"
  if [ "${RUN_TERMINAL:-terminal_sim}" = orsine ]; then
    orsine_terminal_start "$RIVANE_TERMINAL_DIR" "$RIVANE_TERMINAL_SCENARIO" terminal "$RIVANE_DIR/rfid" \
      "$RIVANE_CONTROL" || return 1
  else
    run_bg terminal "$BUILD_DIR/sim/terminal/terminal_sim" "$RIVANE_DIR/rfid" "$RIVANE_SCENARIO" "$RIVANE_CONTROL"
    wait_for_file "$RIVANE_DIR/rfid" 10 || true
  fi
  # The broker's address, and the demo SAM's unlock key.
  cat >"$RIVANE_DIR/rivane.conf" <<CONF
{"mqtt": {"url": "127.0.0.1:$ULVO_BROKER_PORT"}, "tcp": {},
 "rfid": {"samUnlockKeys": {"KEY3": {"position": 2, "version": 0, "data": "$RIVANE_DEMO_SAM_KEY"}}}}
CONF
  chmod 600 "$RIVANE_DIR/rivane.conf"
  run_bg rivane "$RIVANE_DIR/rivane" -e "$RIVANE_DIR/rfid"
  mqtt_wait_match ulvo/rfid/status '"state":1' 60 >/dev/null ||
    echo "run: rivane did not come up (see $RUN_DIR/rivane.log)" >&2
}

rivane_try() {
  local p="mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT"
  local c="socat - UNIX-CONNECT:$RIVANE_CONTROL"
  echo "Rivane (simulated terminal at $RIVANE_DIR/rfid${RIVANE_TERMINAL_DIR:+ served by Orsine from $RIVANE_TERMINAL_DIR}, log in $RUN_DIR/rivane.log):"
  echo "  mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t 'ulvo/rfid/#' -v"
  echo "  $p -t ulvo/rfid/enable -m ''"
  echo "  $p -t ulvo/rfid/card/read/request/1 -m ''"
  echo "  $p -t ulvo/rfid/status/get -m ''"
  echo "  echo 'card out' | $c"
  echo "  echo 'card in' | $c"
  local image
  for image in $RIVANE_IMAGES; do
    echo "  echo 'card in $image' | $c"
  done
}

# Enables the field and prints the card/found message that follows.
rivane_enable_and_find() {
  local out
  out=$(mktemp "$RUN_DIR/found.XXXXXX")
  mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t ulvo/rfid/card/found -C 1 -W 30 >"$out" 2>/dev/null &
  local sub=$!
  sleep 0.3
  # Take the card out and back so the engine sees it arrive.
  echo 'card out' | socat - "UNIX-CONNECT:$RIVANE_CONTROL" >/dev/null
  mqtt_pub ulvo/rfid/enable '{"autoread":false}'
  sleep 0.5
  echo 'card in' | socat - "UNIX-CONNECT:$RIVANE_CONTROL" >/dev/null
  wait "$sub" || true
  cat "$out"
}

# Swaps the card in the field for the one of the image and prints the
# card/found message that follows.
rivane_swap_card() {
  local image=$1 out
  out=$(mktemp "$RUN_DIR/found.XXXXXX")
  mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t ulvo/rfid/card/found -C 1 -W 30 >"$out" 2>/dev/null &
  local sub=$!
  sleep 0.3
  echo 'card out' | socat - "UNIX-CONNECT:$RIVANE_CONTROL" >/dev/null
  sleep 0.5
  echo "card in $image" | socat - "UNIX-CONNECT:$RIVANE_CONTROL" >/dev/null
  wait "$sub" || true
  cat "$out"
}

# Every card image the run offers, put in the field in turn and read with the
# run's SAM and settings: "<image> <template>" for each that read, then
# "all N offered images read", or "<image> FAILED: <answer>" for one that
# did not.
rivane_read_offered_images() {
  local image answer n=10 failed=0
  for image in $RIVANE_IMAGES; do
    n=$((n + 1))
    rivane_swap_card "$image" >/dev/null
    answer=$(mqtt_call "ulvo/rfid/card/read/request/$n" '' 30 "ulvo/rfid/card/read/response/$n")
    if [[ $answer =~ \"completed\":true.*\"template\":\"([A-Za-z0-9]+)\" ]]; then
      echo "$image ${BASH_REMATCH[1]}"
    else
      echo "$image FAILED: $answer"
      failed=1
    fi
  done
  ((failed)) || echo "all $((n - 10)) offered images read"
}

# A second layout: the UlvoDESv2 card of the same installation, read with the
# same SAM.
rivane_read_second_layout() {
  rivane_swap_card ulvodesv2-production.img >/dev/null
  mqtt_call ulvo/rfid/card/read/request/2 '' 30 ulvo/rfid/card/read/response/2
}

rivane_demo() {
  step "Rivane's status is retained, the reader open and the SAM unlocked" \
    '"service":true.*"unlocked":true.*"state":1|"state":1.*"service":true' mqtt_wait ulvo/rfid/status 5
  step "the reader's identity is retained on info" '"manufacturer":"Dirareve Ravuduzovizu"' \
    mqtt_wait ulvo/rfid/info 5
  step "\"enable\" turns the field on, the card is found" '"type":[0-9]+,"uid":"[0-9A-F]+"' rivane_enable_and_find
  step "card/read/request/1 answers on card/read/response/1 with the card's data" \
    '"completed":true,"data":\{"data":\{.*"template":"UlvoDESv3"' mqtt_call ulvo/rfid/card/read/request/1 '' 30 ulvo/rfid/card/read/response/1
  step "another layout: an UlvoDESv2 card put in its place reads with its balance of 500" \
    '"completed":true,"data":\{"data":\{.*"balance":500.*"template":"UlvoDESv2"' rivane_read_second_layout
  step "every card image the run offers reads with its SAM" 'all [0-9]+ offered images read' \
    rivane_read_offered_images
}
