# Ostrel, the network manager, on a private system bus whose NetworkManager
# and ModemManager are mocks (sim/netbus): a wired device with carrier and an
# active connection, a Wi-Fi device with two access points and a modem whose
# bearer names the loopback interface, so that the services' own traffic is
# the modem's data usage. Ostrel runs on its built-in defaults from a folder
# of its own, where it writes its "ostrel.conf"; the run changes the broker
# port, the modem settings to those of the mock's saved GSM connection and
# the usage period to 3 s. The usage store is "stats/modem.ini" in that
# folder, the counter snapshot "modem-snapshot.ini" beside it.

ostrel_start() {
  local bus="$RUN_DIR/netbus" dir="$RUN_DIR/ostrel" i
  mkdir -p "$bus" "$dir"
  run_bg netbus /usr/bin/python3 "$ULVO_ROOT/sim/netbus/netbus.py" "$bus" --serve --bearer lo
  for i in $(seq 100); do
    [ -s "$bus/address" ] && break
    sleep 0.1
  done
  OSTREL_BUS=$(cat "$bus/address" 2>/dev/null)
  if [ -z "$OSTREL_BUS" ]; then
    echo "run: the mock system bus did not start (see $RUN_DIR/netbus.log)" >&2
    return 1
  fi
  # A copy, not a link: Ostrel looks for its settings beside the program.
  cp "$BUILD_DIR/ostrel" "$dir/ostrel"
  if [ ! -f "$dir/ostrel.conf" ]; then
    # A first short start writes the defaults, which are then adjusted.
    (cd "$dir" && DBUS_SYSTEM_BUS_ADDRESS=$OSTREL_BUS OSTREL_SNAPSHOT="$dir/modem-snapshot.ini" timeout 2 ./ostrel -v 0 >/dev/null 2>&1) || true
    sed -i -e "s/^port=1883\$/port=$ULVO_BROKER_PORT/" -e 's/^usageSec=.*/usageSec=3/' \
      -e 's/^username=$/username=ulvo/' -e 's/^password=$/password=gsm-secret/' -e 's/^pin=$/pin=4321/' \
      "$dir/ostrel.conf"
  fi
  run_bg ostrel env DBUS_SYSTEM_BUS_ADDRESS="$OSTREL_BUS" OSTREL_SNAPSHOT="$dir/modem-snapshot.ini" /bin/sh -c 'cd "$1" && exec ./ostrel -e' sh "$dir"
  mqtt_wait ulvo/network/modem/state 15 >/dev/null ||
    echo "run: ostrel did not come up (see $RUN_DIR/ostrel.log)" >&2
}

ostrel_try() {
  local p="mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT"
  echo "Ostrel (mock system bus: export DBUS_SYSTEM_BUS_ADDRESS=$OSTREL_BUS; settings in $RUN_DIR/ostrel/ostrel.conf):"
  echo "  mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t 'ulvo/network/#' -v"
  echo "  $p -t ulvo/network/status/get -n"
  echo "  $p -t ulvo/network/wifi/aps/get -m '{\"interface\": \"wlan0\"}'"
  echo "  $p -t ulvo/network/modem/state/get -n"
  echo "  $p -t ulvo/network/ethernet/state/get -m '{\"interface\": \"wlan0\"}'   # an error document"
  echo "  $p -t ulvo/network/modem/stats/get -n          # monthly usage in MB (store: $RUN_DIR/ostrel/stats/modem.ini)"
  echo "  $p -t ulvo/network/wifi/config/set -m '{\"ssid\": \"Depot\", \"key\": \"new-key\", \"method\": \"auto\"}'"
  echo "  $p -t ulvo/network/ethernet/config/set -m '{\"method\": \"manual\", \"address\": \"192.168.10.30\", \"netmask\": \"255.255.255.0\"}'"
  echo "  DBUS_SYSTEM_BUS_ADDRESS=$OSTREL_BUS gdbus call --system -d org.freedesktop.ModemManager1 \\"
  echo "    -o /org/freedesktop/ModemManager1 -m org.freedesktop.DBus.Mock.SetSignalQuality 42"
}

# The current month's received bytes in the usage store, at two samples.
ostrel_usage_grows() {
  local store="$RUN_DIR/ostrel/stats/modem.ini" month before after
  month=$(date +%Y-%m)
  mqtt_wait_match ulvo/network/modem/stats "\"$month\"" 10 >/dev/null || return 1
  before=$(sed -n "/^\[$month\]/,/^\[/s/^rxbytes=//p" "$store")
  # Some traffic of our own through the broker, then two more samples.
  mqtt_pub ulvo/demo/ostrel "$(head -c 60000 /dev/zero | tr '\0' x)"
  sleep 7
  after=$(sed -n "/^\[$month\]/,/^\[/s/^rxbytes=//p" "$store")
  echo "received this month: $before -> $after bytes"
  [ -n "$before" ] && [ "$after" -gt "$before" ]
}

# A Wi-Fi configuration set without IPv4 method, then the configuration as
# the mock's saved connection now has it (a fresh message, not the retained one).
ostrel_wifi_set() {
  local out
  mqtt_pub ulvo/network/wifi/config/set '{"interface": "wlan0", "ssid": "Depot", "key": "demo-key"}'
  sleep 1
  out=$(mktemp "$RUN_DIR/reply.XXXXXX")
  mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t ulvo/network/wifi/config -R -C 1 -W 5 >"$out" 2>/dev/null &
  local sub=$!
  sleep 0.3
  mqtt_pub ulvo/network/wifi/config/get '{"interface": "wlan0"}'
  wait "$sub" || true
  cat "$out"
}

ostrel_demo() {
  local t
  step "network status is retained" '"stateStr": "Connected"' mqtt_wait ulvo/network/status 5
  step "service info" '"version": "1.0.18"' mqtt_wait ulvo/network/info 5
  step "wired device state with its IPv4 configuration" '"address": "192.168.10.20"' mqtt_wait ulvo/network/ethernet/state 5
  step "Wi-Fi access points of the mock" '"ssid": "Depot".*"ssid": "Guest"' mqtt_wait ulvo/network/wifi/aps 5
  step "Wi-Fi key masked in its configuration" '"key": "\*\*\*\*\*\*\*\*"' mqtt_wait ulvo/network/wifi/config 5
  step "modem state with device, SIM and technologies" '"GPRS",[[:space:]]*"LTE".*"imsi"' mqtt_wait ulvo/network/modem/state 5
  step "modem signal" '"quality": 67' mqtt_wait ulvo/network/modem/signal 5
  step "unknown device in a command gives an error document" 'Invalid device specified: wlan0' \
    mqtt_call ulvo/network/ethernet/state/get '{"interface": "wlan0"}' 5 ulvo/network/error
  # The first message (at the start of sampling) may still be the empty store.
  step "modem data usage is published, retained, in MB" '"download": [0-9.]+' \
    mqtt_wait_match ulvo/network/modem/stats '"download": [0-9.]+' 10
  step "the month's usage grows with the loopback traffic" 'received this month: [0-9]+ -> [0-9]+ bytes' ostrel_usage_grows
  step "wifi/config/set changes the saved connection; the key stays masked" \
    '"key": "\*{8}",[[:space:]]*"method": "link-local"' ostrel_wifi_set
}
