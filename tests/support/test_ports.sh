# take_port VAR: sets VAR to a free port for a server, taken as the tests take
# theirs (test_ports.py, FreePort.h): below the kernel's ephemeral range, and
# held with a lock on its file for as long as this shell (or a process it
# started) runs.
take_port() {
  # Prefixed names: VAR may be any name of the caller's, "port" too.
  local _take_port _take_fd="" _take_try
  for _take_try in 1 2 3 4 5 6 7 8 9 10; do
    _take_port=$(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/test_ports.py") || return 1
    # Another process may lock it between that check and this lock.
    if exec {_take_fd}<"/tmp/ulvo-test-ports/$_take_port" && flock -n "$_take_fd"; then
      printf -v "$1" %s "$_take_port"
      return 0
    fi
    [ -z "$_take_fd" ] || exec {_take_fd}<&-
    _take_fd=""
  done
  echo "take_port: no free port" >&2
  return 1
}
