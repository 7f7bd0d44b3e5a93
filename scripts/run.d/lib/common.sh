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

# A process id is reused once its process has ended and been reaped (bash
# reaps its children by itself), so the run remembers each process it starts
# with its start time (field 22 of /proc/<pid>/stat, fixed at the fork), and
# signals an id only while that id still has that start time: never a process
# of the machine that took over the id of one that ended long before.
declare -A _run_started=()

# start_time PID: the start time of PID, in clock ticks since boot; fails
# when there is no such process.
start_time() {
  local stat fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The name (field 2) is in brackets and may hold blanks: read after it,
  # from field 3 on.
  read -r -a fields <<<"${stat##*) }"
  printf '%s\n' "${fields[19]}"
}

# remember_process PID: PID, just started by this shell (its $!), is one the
# run may signal.
remember_process() {
  _run_started[$1]=$(start_time "$1") || _run_started[$1]=gone
}

# signal_ours SIGNAL PID: sends SIGNAL to PID when it is still the process
# the run started; fails otherwise.
signal_ours() {
  local now
  [ -n "${_run_started[$2]:-}" ] || return 1
  now=$(start_time "$2") || return 1
  [ "$now" = "${_run_started[$2]}" ] || return 1
  kill "-$1" "$2" 2>/dev/null
}

# run_bg NAME CMD...: starts CMD in the background, output in $RUN_DIR/NAME.log;
# its pid in RUN_BG_PID.
run_bg() {
  local name=$1; shift
  "$@" >"$RUN_DIR/$name.log" 2>&1 &
  RUN_BG_PID=$!
  remember_process "$RUN_BG_PID"
  _run_pids+=($RUN_BG_PID)
}

# end_process PID [SECONDS]: SIGTERM to PID, a child of this shell; SIGKILL
# if it is still there after SECONDS (default 10). Reaps it: a stop never
# waits without end for a program that does not stop. A PID that is no
# longer the process the run started (signal_ours) is left alone.
end_process() {
  local pid=$1 i
  signal_ours TERM "$pid" || return 0
  for ((i = 0; i < ${2:-10} * 10; i++)); do
    signal_ours 0 "$pid" || break
    sleep 0.1
  done
  signal_ours KILL "$pid" || true
  wait "$pid" 2>/dev/null || true
}

# Stops everything run_bg started, the last first (a test bed passes the stop
# on to its program and ends with it), and the broker after them all: a
# service's last "service": false still finds it. Each process gets a bounded
# wait (end_process).
run_cleanup() {
  local i
  for ((i=${#_run_pids[@]}-1; i>=0; i--)); do
    [ "${_run_pids[i]}" = "${_run_broker_pid:-}" ] || signal_ours TERM "${_run_pids[i]}" || true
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
