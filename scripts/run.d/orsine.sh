# Orsine, the payment terminal's NFC server, on the simulated terminal:
# orsine-sim in a folder of its own in the run folder with the demo scenario
# (sim/terminal-rig/scenarios/demo.json, or the file in $ORSINE_SCENARIO: a
# DESFire card in the field, a MIFARE SAM in slot 0), serving Z2151 on a
# pseudo-terminal that socat joins to a second one, the client's end. With
# --tcp PORT the client's end is also served on 127.0.0.1:PORT. The demo runs
# nfc-client on the other end.
source "$ULVO_ROOT/scripts/run.d/lib/orsine.sh"

ORSINE_DEMO_UNLOCK_KEY=000102030405060708090A0B0C0D0E0F

orsine_check() {
  if [ -n "${RUN_TCP_PORT:-}" ] && ! port_free "$RUN_TCP_PORT"; then
    echo "run: port $RUN_TCP_PORT on 127.0.0.1 is taken" >&2
    return 1
  fi
  local scenario=${ORSINE_SCENARIO:-$ULVO_ROOT/sim/terminal-rig/scenarios/demo.json}
  orsine_terminal_folder orsine "$scenario" || return 1
  ORSINE_DIR=$ORSINE_FOLDER
  ORSINE_SCENARIO_COPY=$ORSINE_FOLDER_SCENARIO
  orsine_terminal_check "$ORSINE_DIR" "$scenario"
}

orsine_start() {
  ORSINE_DEVICE="$ORSINE_DIR/rfid"
  ORSINE_CONTROL="$ORSINE_DIR/terminal.sock"
  orsine_package_folders "$ORSINE_DIR"
  ULVO_TERMINAL_SETTINGS="$ORSINE_DIR/platform.json" ORSINE_STORE_DIR="$ORSINE_DIR/store" \
    orsine_terminal_start "$ORSINE_DIR" "$ORSINE_SCENARIO_COPY" orsine "$ORSINE_DEVICE" "$ORSINE_CONTROL" || return 1
  if [ -n "${RUN_TCP_PORT:-}" ]; then
    # One client at a time: a second connection waits for the first to end.
    run_bg orsine-tcp socat TCP-LISTEN:"$RUN_TCP_PORT",bind=127.0.0.1,reuseaddr,fork,max-children=1 \
      FILE:"$ORSINE_DEVICE",raw,echo=0
    local i
    for ((i = 0; i < 100; i++)); do
      port_free "$RUN_TCP_PORT" || break
      sleep 0.1
    done
  fi
  echo "run: orsine serves the terminal's line at $ORSINE_DEVICE${RUN_TCP_PORT:+ and on 127.0.0.1:$RUN_TCP_PORT}; its folder is $ORSINE_DIR"
}

orsine_try() {
  local c="$BUILD_DIR/tools/nfc-client/nfc-client"
  echo "Orsine (simulated payment terminal, folder $ORSINE_DIR, log in $RUN_DIR/orsine.log):"
  echo "  $c $ORSINE_DEVICE info"
  echo "  $c $ORSINE_DEVICE search"
  echo "  $c $ORSINE_DEVICE sam 0 $ORSINE_DEMO_UNLOCK_KEY"
  echo "  $c $ORSINE_DEVICE read-desfire 010203 1 1 0 5 $ORSINE_DEMO_UNLOCK_KEY"
  echo "  echo 'card out' | socat - UNIX-CONNECT:$ORSINE_CONTROL"
  if [ -n "${RUN_TCP_PORT:-}" ]; then
    echo "  over TCP: socat PTY,link=/tmp/rfid,raw,echo=0 TCP:127.0.0.1:$RUN_TCP_PORT &"
    echo "            $c /tmp/rfid info"
  fi
}

# Packages: received files land in DIR/store (in place of the system's
# temporary folder), the platform's updater installs into DIR/staging, and
# packages must be signed with DIR/package-key.pem, whose public half the
# platform settings DIR/platform.json name (no key when openssl cannot make
# one: unsigned packages then install with a warning).
orsine_package_folders() {
  local dir=$1 key=""
  mkdir -p "$dir/store" "$dir/staging"
  if openssl genpkey -algorithm ed25519 -out "$dir/package-key.pem" 2>/dev/null &&
    openssl pkey -in "$dir/package-key.pem" -pubout -out "$dir/package-key.pub" 2>/dev/null; then
    key=", \"packageKey\": \"$dir/package-key.pub\""
  fi
  printf '{"stagingDir": "%s"%s}\n' "$dir/staging" "$key" >"$dir/platform.json"
}

# A package of the demo application (restart required), signed when the
# run folder's platform settings name a key, or unsigned with "unsigned".
orsine_demo_package() {
  local out=$1 sign=${2:-signed} args=()
  printf 'demo application 1.0.8\n' >"$ORSINE_DIR/demo-app"
  if [ "$sign" = signed ] && grep -q '"packageKey"' "$ORSINE_DIR/platform.json"; then
    args=(--key "$ORSINE_DIR/package-key.pem")
  fi
  "$ULVO_ROOT/platform/terminal/tools/make-package" "$out" --restart 2 "${args[@]}" \
    bin/demo-app="$ORSINE_DIR/demo-app"
}

# The files installed in the run folder's staging folder.
orsine_staging_files() {
  (cd "$ORSINE_DIR/staging" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
  echo
}

# The restarts the simulated terminal recorded.
orsine_reboots() {
  local n
  n=$(grep -c 'terminal: posControl\.reboot' "$RUN_DIR/orsine.log")
  echo "restarts recorded: $n"
}

orsine_client() {
  "$BUILD_DIR/tools/nfc-client/nfc-client" "$ORSINE_CLIENT_DEVICE" "$@"
}

# With --tcp the demo's client reaches the terminal through the listener,
# from a pseudo-terminal of its own.
orsine_demo_connect() {
  ORSINE_CLIENT_DEVICE=$ORSINE_DEVICE
  [ -n "${RUN_TCP_PORT:-}" ] || return 0
  ORSINE_CLIENT_DEVICE="$ORSINE_DIR/rfid-tcp"
  run_bg orsine-tcp-client socat PTY,link="$ORSINE_CLIENT_DEVICE",raw,echo=0 TCP:127.0.0.1:"$RUN_TCP_PORT"
  wait_for_file "$ORSINE_CLIENT_DEVICE" 10 && echo "run: the demo's client goes through 127.0.0.1:$RUN_TCP_PORT"
}

orsine_demo() {
  local key=$ORSINE_DEMO_UNLOCK_KEY
  orsine_demo_connect || echo "run: no connection through 127.0.0.1:$RUN_TCP_PORT (see $RUN_DIR/orsine-tcp-client.log)"
  step "the terminal's identity" \
    'reader: Dirareve Ravuduzovizu V21ez, firmware 1\.0\.7, 4 slots' orsine_client_shows reader info
  step "the card's type, UID and ATS" \
    'card: type 256 \(DESFire\), UID [0-9A-F]{14}, ATS [0-9A-F]+' orsine_client_shows card search
  step "the SAM's ATR after its unlock" \
    'unlock: slot 0, key entry 0 sam: slot 0, MIFARE SAM, unlocked, ATR [0-9A-F]+' \
    orsine_client_shows 'unlock|sam' sam 0 "$key"
  step "the file read through the SAM" \
    'authenticate: application 010203, card key 1 with SAM key entry 5 read: file 1, 100 bytes: 30313233[0-9A-F]*90919293' \
    orsine_client_shows 'authenticate|read' read-desfire 010203 1 1 0 5 "$key"
  orsine_demo_package "$ORSINE_DIR/demo-update.mfh"
  step "a package is received, installed and asks for a restart" \
    'update: .*demo-update\.mfh, result 0, restart yes' orsine_client_shows update update "$ORSINE_DIR/demo-update.mfh"
  step "the staging folder holds the package's files" '^bin/demo-app $' orsine_staging_files
  step "the terminal recorded its restart" 'restarts recorded: 1$' orsine_reboots
  if grep -q '"packageKey"' "$ORSINE_DIR/platform.json"; then
    rm -rf "$ORSINE_DIR/staging/bin"
    orsine_demo_package "$ORSINE_DIR/unsigned-update.mfh" unsigned
    step "an unsigned package is refused and nothing is installed" \
      'result 8 \(installation refused or failed\).*staging: *$' \
      orsine_update_and_staging "$ORSINE_DIR/unsigned-update.mfh"
  fi
}

# An update, then the staging folder's files on one line.
orsine_update_and_staging() {
  orsine_client_shows update update "$1"
  echo "staging: $(orsine_staging_files)"
}

# orsine_client_shows STEPS ARGS...: runs the client and prints the lines of
# those steps (an extended regex of step names) and any failure, on one line.
orsine_client_shows() {
  local steps=$1; shift
  orsine_client "$@" 2>&1 | grep -E "^($steps): |failed" | tr '\n' ' '
}
