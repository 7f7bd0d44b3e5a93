# Helpers shared by the service files of scripts/run.d/.
#
# A service file <name>.sh defines three functions:
#   <name>_start   start its simulators and the service in the background (run_bg)
#   <name>_try     print what a person can try against it (mosquitto_pub/sub lines)
#   <name>_demo    run its scripted steps with `step`
# and may use $ULVO_ROOT, $BUILD_DIR, $RUN_DIR, $ULVO_BROKER_PORT, $ULVO_BROKER_URL.

_run_pids=()
_demo_passed=0
_demo_failed=0

# take_port VAR: a free port, held as the tests hold theirs, so that a run
# beside the tests never gets one of theirs.
source "$ULVO_ROOT/tests/support/test_ports.sh"

# port_free PORT: true when nothing listens on 127.0.0.1:PORT and it can be bound.
port_free() {
  /usr/bin/python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}

# wait_for_file PATH [SECONDS]: true once PATH exists.
wait_for_file() {
  local i
  for ((i = 0; i < ${2:-10} * 10; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# run_bg NAME CMD...: starts CMD in the background, output in $RUN_DIR/NAME.log;
# its pid in RUN_BG_PID.
run_bg() {
  local name=$1; shift
  "$@" >"$RUN_DIR/$name.log" 2>&1 &
  RUN_BG_PID=$!
  _run_pids+=($!)
}

# end_process PID [SECONDS]: SIGTERM to PID, a child of this shell; SIGKILL
# if it is still there after SECONDS (default 10). Reaps it: a stop never
# waits without end for a program that does not stop.
end_process() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < ${2:-10} * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops everything run_bg started, the last first (a test bed passes the stop
# on to its program and ends with it), and the broker after them all: a
# service's last "service": false still finds it. Each process gets a bounded
# wait (end_process).
run_cleanup() {
  local i
  for ((i=${#_run_pids[@]}-1; i>=0; i--)); do
    [ "${_run_pids[i]}" = "${_run_broker_pid:-}" ] || kill "${_run_pids[i]}" 2>/dev/null || true
  done
  for ((i=${#_run_pids[@]}-1; i>=0; i--)); do
    [ "${_run_pids[i]}" = "${_run_broker_pid:-}" ] || end_process "${_run_pids[i]}"
  done
  [ -z "${_run_broker_pid:-}" ] || end_process "$_run_broker_pid"
}

# The broker sends at once (set_tcp_nodelay): with Nagle's algorithm, its
# default, every QoS 2 exchange waits some 40 ms for a delayed acknowledgement.
broker_start() {
  take_port ULVO_BROKER_PORT
  ULVO_BROKER_URL="tcp://127.0.0.1:$ULVO_BROKER_PORT"
  export ULVO_BROKER_PORT ULVO_BROKER_URL
  cat >"$RUN_DIR/mosquitto.conf" <<CONF
listener $ULVO_BROKER_PORT 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
CONF
  run_bg mosquitto /usr/sbin/mosquitto -c "$RUN_DIR/mosquitto.conf"
  _run_broker_pid=$RUN_BG_PID
  local i
  for i in $(seq 50); do
    timeout 5 mosquitto_pub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t ulvo/run/ping -m 1 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run: the broker did not start (see $RUN_DIR/mosquitto.log)" >&2
  return 1
}

# mqtt_pub TOPIC PAYLOAD
mqtt_pub() {
  timeout 10 mosquitto_pub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t "$1" -m "$2"
}

# mqtt_wait TOPIC [SECONDS]: prints the first message on TOPIC (retained ones too).
mqtt_wait() {
  mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t "$1" -C 1 -W "${2:-10}" 2>/dev/null
}

# mqtt_wait_match TOPIC REGEX [SECONDS]: prints the first message on TOPIC matching REGEX.
mqtt_wait_match() {
  local topic=$1 re=$2 secs=${3:-10} line
  while IFS= read -r line; do
    if [[ $line =~ $re ]]; then printf '%s\n' "$line"; return 0; fi
  done < <(timeout "$secs" mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t "$topic" 2>/dev/null)
  return 1
}

# mqtt_call TOPIC PAYLOAD [SECONDS] [REPLY_TOPIC]: publishes PAYLOAD to TOPIC and
# prints the first message on REPLY_TOPIC (default TOPIC/response/<id> after
# publishing to TOPIC/request/<id>).
mqtt_call() {
  local topic=$1 payload=$2 secs=${3:-10} reply=${4:-} out id
  if [ -z "$reply" ]; then
    id=$RANDOM$RANDOM
    reply="$topic/response/$id"
    topic="$topic/request/$id"
  fi
  out=$(mktemp "$RUN_DIR/reply.XXXXXX")
  mosquitto_sub -h 127.0.0.1 -p "$ULVO_BROKER_PORT" -t "$reply" -C 1 -W "$secs" >"$out" 2>/dev/null &
  local sub=$!
  sleep 0.3
  mqtt_pub "$topic" "$payload"
  wait "$sub" || true
  cat "$out"
  [ -s "$out" ]
}

# step TEXT REGEX CMD...: runs CMD, passes when its output matches REGEX.
step() {
  local text=$1 re=$2 out; shift 2
  out=$("$@" 2>&1) || true
  if [[ $out =~ $re ]]; then
    _demo_passed=$((_demo_passed + 1))
    printf '  ok    %s\n        %s\n' "$text" "$(head -c 300 <<<"$out" | tr '\n' ' ')"
  else
    _demo_failed=$((_demo_failed + 1))
    printf '  FAIL  %s\n        got: %s\n' "$text" "$(head -c 300 <<<"$out" | tr '\n' ' ')"
  fi
}

demo_summary() {
  echo "demo: $_demo_passed passed, $_demo_failed failed"
  ((_demo_failed == 0 && _demo_passed > 0))
}
