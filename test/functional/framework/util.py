"""Small helpers shared by the node handle and the tests."""

import os
import socket
import time


class TestFailure(AssertionError):
    pass


# Ports for the daemons come from below the kernel's ephemeral range (32768 and up on Linux) and below the daemon's
# own default ports (25443 and up): a port the kernel handed out and took back can be given again as the local end
# of any outgoing connection (an RPC client's, a daemon's), and the daemon that was to listen there then fails to
# bind. Each test process scans its own slice, chosen by its process id, so that tests running side by side do not
# race for the same ports. Ports go in pairs: a node's onion target is its P2P port plus one.
_PORT_LOW, _PORT_HIGH = 12000, 25000
_SLICE = 100
_offset = 0


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A TCP port on 127.0.0.1 that nothing is bound to right now, nor the port after it; outside the ephemeral
    range."""
    global _offset
    span = _PORT_HIGH - _PORT_LOW
    base = (os.getpid() % (span // _SLICE)) * _SLICE
    for _ in range(span // 2):
        port = _PORT_LOW + (base + _offset) % span
        _offset += 2
        if _bindable(port) and _bindable(port + 1):
            return port
    raise TestFailure("no free port below the ephemeral range")


def wait_until(predicate, timeout=30.0, interval=0.05, what="condition"):
    """Polls predicate until it is true; raises TestFailure after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
