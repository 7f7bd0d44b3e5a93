#!/usr/bin/env bash
# The run command's orsine service as a user runs it, on the test's own build
# tree (BUILD_DIR):
#   run_demo.sh pty            the demo over the pseudo-terminal exits 0
#   run_demo.sh tcp            the same through a loopback TCP listener
#   run_demo.sh bad-scenario   a refused scenario stops it with its line, nothing started
#   run_demo.sh taken-port     a port in use is reported, nothing started
#   run_demo.sh rivane         Rivane's demo with Orsine as its terminal exits 0
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:?the build tree}"
export BUILD_DIR

fail() {
  echo "FAILED: $*"
  exit 1
}

source "$root/tests/support/test_ports.sh"

# The run's folder, which a demonstration that passed removes, is kept in a
# folder of the test's own for the checks below, and removed with it.
case "${1:-}" in
  pty | tcp | rivane)
    TMPDIR=$(mktemp -d)
    export TMPDIR ULVO_RUN_KEEP=1
    trap 'rm -rf "$TMPDIR"' EXIT
    ;;
esac

# Nothing of the run may be left: no broker, no socat, no orsine-sim started
# from the folder named in its output.
expect_nothing_started() {
  local out=$1
  ! grep -q "run: broker on" <<<"$out" || fail "the broker was started"
  ! grep -q "run: starting orsine" <<<"$out" || fail "orsine was started"
}

case "${1:-}" in
  pty | tcp)
    args=(--no-build --demo orsine)
    [ "$1" = tcp ] && take_port port && args=(--no-build --demo --tcp "$port" orsine)
    out=$("$root/scripts/run" "${args[@]}" 2>&1)
    status=$?
    echo "$out"
    [ $status -eq 0 ] || fail "scripts/run ${args[*]} exited $status"
    grep -Eq "^demo: [0-9]+ passed, 0 failed" <<<"$out" ||
      fail "not every step passed"
    if [ "$1" = tcp ]; then
      grep -q "and on 127.0.0.1:" <<<"$out" || fail "the TCP listener is not reported"
      grep -q "the demo's client goes through 127.0.0.1:" <<<"$out" || fail "the client did not go through TCP"
    fi
    folder=$(sed -n 's/.*its folder is \(.*\)$/\1/p' <<<"$out")
    [ -f "$folder/orsine.json" ] || fail "the run folder with orsine.json is not kept"
    ;;
  bad-scenario)
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    printf '{\n  "cards": [{"kind": "no-such-card"}],\n  "slots": {}\n}\n' >"$tmp/bad.json"
    out=$(ORSINE_SCENARIO="$tmp/bad.json" "$root/scripts/run" --no-build --demo orsine 2>&1)
    status=$?
    echo "$out"
    [ $status -ne 0 ] || fail "a refused scenario exited 0"
    grep -Eq '^ERROR: .*bad\.json:[0-9]+: ' <<<"$out" || fail "the scenario's line is not printed"
    expect_nothing_started "$out"
    ;;
  taken-port)
    take_port port
    /usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print("listening", flush=True); time.sleep(60)' "$port" >/dev/null &
    holder=$!
    trap 'kill $holder 2>/dev/null' EXIT
    for _ in $(seq 100); do
      /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" \
        2>/dev/null && break
      sleep 0.1
    done
    out=$("$root/scripts/run" --no-build --demo --tcp "$port" orsine 2>&1)
    status=$?
    echo "$out"
    [ $status -ne 0 ] || fail "a taken port exited 0"
    grep -q "port $port on 127.0.0.1 is taken" <<<"$out" || fail "the taken port is not reported"
    expect_nothing_started "$out"
    ;;
  rivane)
    out=$("$root/scripts/run" --no-build --demo --terminal orsine rivane 2>&1)
    status=$?
    echo "$out"
    [ $status -eq 0 ] || fail "Rivane's demo through Orsine exited $status"
    run_dir=$(sed -n 's/.*working files in \(.*\)$/\1/p' <<<"$out")
    for command in TDX4 ExchangeAPDU; do
      grep -q "Received command : $command" "$run_dir/terminal.log" || fail "no $command reached Orsine"
    done
    ;;
  *)
    echo "usage: run_demo.sh pty|tcp|bad-scenario|taken-port|rivane" >&2
    exit 2
    ;;
esac
echo "PASSED"
