"""Runs a program with a private /dev/log and records what it sends there.

    unshare -m python3 syslog_capture.py WORKDIR -- PROGRAM [ARG...]

Inside the private mount namespace, /dev becomes a fresh tmpfs holding only
/dev/null, /dev/zero, /dev/urandom and a datagram socket at /dev/log; the
machine's own log is never touched. Every datagram becomes one line of
WORKDIR/syslog (line ends inside a record written as \\n). Termination
signals are passed on to the program; the exit status is the program's.
"""
import ctypes
import os
import select
import signal
import socket
import subprocess
import sys


def main():
    work = sys.argv[1]
    assert sys.argv[2] == "--"
    command = sys.argv[3:]
    old = os.path.join(work, "olddev")
    os.makedirs(old, exist_ok=True)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "--bind", "/dev", old], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/dev"], check=True)
    for name in ("null", "zero", "urandom"):
        open("/dev/" + name, "w").close()
        subprocess.run(["mount", "--bind", os.path.join(old, name), "/dev/" + name], check=True)
    sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sink.bind("/dev/log")
    out = open(os.path.join(work, "syslog"), "w")

    libc = ctypes.CDLL(None)
    # The program goes with us, even when we are killed.
    child = subprocess.Popen(command, preexec_fn=lambda: libc.prctl(1, signal.SIGKILL))
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(number, lambda n, _frame: child.send_signal(n))

    def drain(timeout):
        while select.select([sink], [], [], timeout)[0]:
            record = sink.recv(65536).decode("utf-8", "replace")
            out.write(record.replace("\n", "\\n") + "\n")
            out.flush()
            timeout = 0

    while child.poll() is None:
        drain(0.05)
    drain(0)
    code = child.returncode
    sys.exit(code if code >= 0 else 128 - code)


main()
