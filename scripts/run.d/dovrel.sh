# Dovrel, the printer service, in front of the simulated Custom mPlus2 behind
# "/dev/printer" of a umockdev test bed. It runs on its built-in settings:
# the settings file only names the broker when that is not 127.0.0.1:1883.
# The printer's record (text lines, pictures as PBM) is kept in
# $RUN_DIR/printer/.

dovrel_port_free() {
  /usr/bin/python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1])))' "$1" 2>/dev/null
}

dovrel_start() {
  DOVREL_PORT=1413
  dovrel_port_free "$DOVREL_PORT" || take_port DOVREL_PORT
  DOVREL_RECORD="$RUN_DIR/printer"
  mkdir -p "$DOVREL_RECORD"
  if [ "$ULVO_BROKER_PORT" != 1883 ]; then
    echo "{\"mqtt\": {\"url\": \"127.0.0.1:$ULVO_BROKER_PORT\"}}" >"$RUN_DIR/dovrel.json"
  else
    echo '{}' >"$RUN_DIR/dovrel.json"
  fi
  local port=()
  [ "$DOVREL_PORT" = 1413 ] || port=(-p "$DOVREL_PORT")
  run_bg dovrel "$BUILD_DIR/sim/printer/printer_testbed" --record "$DOVREL_RECORD" -- \
    "$BUILD_DIR/dovrel" -f "$RUN_DIR/dovrel.json" "${port[@]}" -e -vv
  mqtt_wait_match ulvo/dovrel/status '"service":true' 15 >/dev/null ||
    echo "run: dovrel did not come up (see $RUN_DIR/dovrel.log)" >&2
}

dovrel_try() {
  local p="mosquitto_pub -h 127.0.0.1 -p $ULVO_BROKER_PORT"
  echo "Dovrel (simulated mPlus2; printed lines in $DOVREL_RECORD/lines.txt, pictures as $DOVREL_RECORD/picture-N.pbm):"
  echo "  mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t 'ulvo/dovrel/#' -v"
  echo "  $p -t ulvo/dovrel/print/line -m 'Καλημέρα'"
  echo "  $p -t ulvo/dovrel/print/qr -m '{\"code\":\"https://example.org/t/42\"}'"
  echo "  $p -t ulvo/dovrel/print/page/request/1 -m '[\"Ticket 42\",\"@bold center\",\"@qrcode T42\",\"@cut\"]'"
  echo "  printf '@status\\nHello\\n' | python3 -c 'import socket,sys,time; s=socket.create_connection((\"127.0.0.1\",$DOVREL_PORT)); s.sendall(sys.stdin.buffer.read()); time.sleep(0.5); print(s.recv(999).decode())'"
  echo "  iconv -f cp1253 -t utf-8 $DOVREL_RECORD/lines.txt; zbarimg -q $DOVREL_RECORD/picture-1.pbm"
}

# Prints the lines the printer got (decoded from code page 1253) and the
# QR codes of its pictures.
dovrel_show_record() {
  local i picture
  for i in $(seq 50); do
    ls "$DOVREL_RECORD"/picture-*.pbm >/dev/null 2>&1 && grep -q 'Καλημέρα' <(iconv -f cp1253 -t utf-8 "$DOVREL_RECORD/lines.txt" 2>/dev/null) && break
    sleep 0.1
  done
  echo "printed: $(iconv -f cp1253 -t utf-8 "$DOVREL_RECORD/lines.txt" | tr '\n' '|')"
  for picture in "$DOVREL_RECORD"/picture-*.pbm; do
    echo "$(basename "$picture"): $(zbarimg -q "$picture" 2>/dev/null)"
  done
}

dovrel_demo() {
  step "Dovrel is up: its status and info are retained" \
    'ulvo/dovrel/info .*"manufacturer":"Custom".*"version":"1.0.23".*ulvo/dovrel/status .*"service":true' \
    bash -c "mosquitto_sub -h 127.0.0.1 -p $ULVO_BROKER_PORT -t ulvo/dovrel/status -t ulvo/dovrel/info -v -C 2 -W 5 | sort"
  mqtt_pub ulvo/dovrel/print/line 'Καλημέρα, εισιτήριο 42'
  step "a page with a QR code is printed and answered" '"completed":true' \
    mqtt_call ulvo/dovrel/print/page '["Γραμμή 5","@center qrcode https://example.org/t/42","@cut"]' 10 ""
  step "the printer got the Greek text (code page 1253) and a QR code that reads back" \
    'Καλημέρα, εισιτήριο 42\|Γραμμή 5.*QR-Code:https://example.org/t/42' dovrel_show_record
}
