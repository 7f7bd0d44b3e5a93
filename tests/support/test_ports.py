"""Ports for servers of tests and tools, taken as testsupport::freeLoopbackPort
takes them: from 20000 up to below the kernel's ephemeral range (outgoing
connections of every process draw their local ports from that range), each
held with a lock on its file in /tmp/ulvo-test-ports for as long as the
process that took it runs, so that no two runs at once get the same one.

    import test_ports; port = test_ports.take()

From a shell: take_port in test_ports.sh.
"""
import errno
import fcntl
import os
import socket

LOCK_DIR = "/tmp/ulvo-test-ports"
FIRST, LAST = 20000, 32767

_held = {}  # port: its locked file, open until the process ends


def _server_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
        ephemeral = int(f.read().split()[0])
    last = min(LAST, ephemeral - 1)
    if last < FIRST:
        raise RuntimeError(f"the ephemeral port range starts at {ephemeral}: no test ports from {FIRST}")
    return FIRST, last


def _bindable(port):
    """Nothing holds the port on any address (both families, no SO_REUSEADDR)."""
    for family, address in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            with socket.socket(family) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind((address, port))
                return True
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return False
    return False


def _lock(port):
    """The port's lock file, locked by this process; None when another holds it."""
    path = os.path.join(LOCK_DIR, str(port))
    # Opened without O_CREAT first: a sticky /tmp refuses O_CREAT on another
    # user's file. flock needs no write access.
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def take():
    """A free port for a server, held until this process ends."""
    try:
        os.mkdir(LOCK_DIR, 0o1777)
        os.chmod(LOCK_DIR, 0o1777)  # past the umask: every user's tests share it
    except FileExistsError:
        pass
    first, last = _server_range()
    size = last - first + 1
    start = os.getpid() * 7919  # processes start apart and seldom try the same lock
    for i in range(size):
        port = first + (start + i) % size
        if port in _held:
            continue
        fd = _lock(port)
        if fd is None:
            continue
        if not _bindable(port):
            os.close(fd)
            continue
        _held[port] = fd
        return port
    raise RuntimeError(f"no free test port in {first}-{last}")


if __name__ == "__main__":
    # A port free now; its lock ends with this process, so the shell that
    # asked locks the port's file itself (take_port in test_ports.sh).
    print(take())
