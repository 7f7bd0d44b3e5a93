# The payment terminal served by Orsine on the simulated terminal, shared by
# the orsine service and Rivane's --terminal orsine:
#   orsine_terminal_folder NAME SCENARIO     a folder of its own in the run folder
#   orsine_terminal_check DIR SCENARIO       the scenario loads (nothing started;
#                                            refusals name SCENARIO as given)
#   orsine_terminal_start DIR SCENARIO LOG LINK [CONTROL]
#                                            Orsine on a pseudo-terminal joined
#                                            by socat to a second one at LINK
# orsine-sim keeps "orsine.json" beside its binary, so the run folder holds a
# hard link of it (a copy where the build tree is on another file system).

# Sets ORSINE_FOLDER to a fresh folder in $RUN_DIR holding orsine-sim and a
# copy of the scenario (its path in ORSINE_FOLDER_SCENARIO): the run writes
# nothing into the build tree, which may be shared or read-only.
orsine_terminal_folder() {
  local name=$1 scenario=$2
  [ -x "$BUILD_DIR/orsine-sim" ] || { echo "run: $BUILD_DIR/orsine-sim is not built" >&2; return 1; }
  [ -f "$scenario" ] || { echo "run: no scenario file $scenario" >&2; return 1; }
  ORSINE_FOLDER=$(mktemp -d "$RUN_DIR/$name.XXXXXX")
  ln "$BUILD_DIR/orsine-sim" "$ORSINE_FOLDER/orsine-sim" 2>/dev/null ||
    cp "$BUILD_DIR/orsine-sim" "$ORSINE_FOLDER/orsine-sim"
  ORSINE_FOLDER_SCENARIO="$ORSINE_FOLDER/$(basename "$scenario")"
  cp "$scenario" "$ORSINE_FOLDER_SCENARIO"
}

# orsine-sim reads its scenario before anything else: a start on no line
# shows whether the scenario loads, and is stopped there. A refused scenario
# prints orsine-sim's "ERROR: FILE:LINE: reason".
orsine_terminal_check() {
  local dir=$1 scenario=$2 log="$1/scenario-check.log" pid i
  ORSINE_SCENARIO="$scenario" "$dir/orsine-sim" -e -v "$dir/no-line" >"$log" 2>&1 &
  pid=$!
  remember_process "$pid"
  for ((i = 0; i < 300; i++)); do
    if grep -q "Loading configuration" "$log"; then
      end_process "$pid"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      echo "run: the terminal's scenario $scenario is refused:" >&2
      grep -E "^ERROR: " "$log" >&2 || tail -5 "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  end_process "$pid"
  echo "run: orsine-sim did not start (see $log)" >&2
  return 1
}

# Starts socat with two joined pseudo-terminals, Orsine's line in DIR and
# LINK, and orsine-sim -e -v on its line (output in $RUN_DIR/LOG.log);
# CONTROL names the terminal's control socket. Returns once Orsine has
# opened its line and greeted.
orsine_terminal_start() {
  local dir=$1 scenario=$2 log=$3 link=$4 control=${5:-} pid i
  run_bg "$log-line" socat PTY,link="$dir/line",raw,echo=0 PTY,link="$link",raw,echo=0
  if ! wait_for_file "$dir/line" 10 || ! wait_for_file "$link" 10; then
    echo "run: socat made no pseudo-terminals (see $RUN_DIR/$log-line.log)" >&2
    return 1
  fi
  ORSINE_SCENARIO="$scenario" ORSINE_SIM_CONTROL="$control" run_bg "$log" "$dir/orsine-sim" -e -v "$dir/line"
  pid=$RUN_BG_PID
  for ((i = 0; i < 300; i++)); do
    if grep -q "Waiting for commands" "$RUN_DIR/$log.log"; then
      orsine_greeted "$RUN_DIR/$log.log"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run: orsine-sim stopped:" >&2
      tail -5 "$RUN_DIR/$log.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "run: orsine-sim did not open its line (see $RUN_DIR/$log.log)" >&2
  return 1
}

# Waits (up to 5 s) for the end of Orsine's LED greeting: all LEDs on, then
# off, as the terminal's events show; a client's first frame is answered
# only after it.
orsine_greeted() {
  local i
  for ((i = 0; i < 50; i++)); do
    awk '/leds 0xF0/ { on = 1 } on && /leds 0x00/ { off = 1 } END { exit !off }' "$1" && return 0
    sleep 0.1
  done
}
