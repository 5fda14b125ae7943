#!/usr/bin/env python3
"""Connection attempts the server cannot take at once wait in the system's listen queue instead of being dropped.
At -rpcmaxconnections=1, with an authenticated request in progress on its connection and on the newcomer let in
beyond it (the server takes no more connections until one closes or finishes), 300 connects made at once all
complete their handshake within half a second: a dropped attempt would be tried again by the system only after a
second. With 1,200 never-reading pipelines without
credentials from 4 processes that reopen at once every connection the server closes, at the default cap, every
fresh call is answered and no honest connect waits for such a retry. A start-up line says when the system's largest
listen queue is shorter than -rpcmaxconnections."""

import select
import socket
import time

from framework.rpc import basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit
from rpc_gone_clients import raw_post, read_whole_reply
from rpc_uncredentialed_pipelines import FRESH_LIMIT, AttackProcess, PipelineAttacker, pipelines

SOMAXCONN = "/proc/sys/net/core/somaxconn"
SIMULTANEOUS = 300
# The system tries a dropped connection attempt again after a second; one that waits in the queue completes at once.
HANDSHAKE_WITHIN = 0.5
RETRY_DELAY = 1.0
DEFAULT_CAP = 1000
ATTACK_PROCESSES = 4
ATTACK_CONNECTIONS = 1200
ATTACK_SECONDS = 8
SHORT_BACKLOG_LINE = ("The system limits the RPC server's listen backlog to {} connections (net.core.somaxconn), "
                      "fewer than -rpcmaxconnections={}; connection attempts beyond the backlog are dropped and "
                      "retried by the system after a second or more")
GETBLOCKCOUNT = {"method": "getblockcount", "id": 1}


def system_max_backlog():
    """The system's largest listen queue; None where it cannot be read."""
    try:
        with open(SOMAXCONN) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def accept_queue(port):
    """Connections waiting in the accept queue of the server's IPv4 listening socket on port."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    raise AssertionError(f"no listening socket on port {port}")


def held_request(testcase, port, auth, request_id=1):
    """A connection whose authenticated request (waitfornewblock for a minute) stays in progress."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    testcase.addCleanup(sock.close)
    sock.sendall(raw_post(auth, {"method": "waitfornewblock", "params": [60000], "id": request_id}))
    return sock


class RPCListenBacklogTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        # The reopening attack holds 1,200 sockets here and about as many in the daemon.
        raise_fd_limit(self, 8192)

    def test_connects_wait_for_a_paused_server(self):
        node = self.add_node(["-rpcmaxconnections=1"])
        node.start()
        node.wait_started()
        auth = basic_auth(*read_cookie(node))
        port = node.rpc_port
        # Held in progress, so not closed for the newcomer; the newcomer is the one let in beyond the cap, and holds a
        # request of its own (a silent one would be closed for the next connect).
        held = held_request(self, port, auth)
        time.sleep(1)
        newcomer = held_request(self, port, auth, 2)
        deadline = time.monotonic() + 10
        while accept_queue(port) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(accept_queue(port), 0, "the newcomer was not taken")

        backlog = system_max_backlog()
        expected = SIMULTANEOUS
        if backlog is not None and backlog + 1 < SIMULTANEOUS:
            # The system holds one connection beyond its largest queue.
            expected = backlog + 1
            print(f"the system's listen queue is at most {backlog}: {expected} of {SIMULTANEOUS} connects can wait")
        sockets = []
        poller = select.poll()
        try:
            start = time.monotonic()
            for _ in range(SIMULTANEOUS):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", port))
                sockets.append(sock)
                poller.register(sock.fileno(), select.POLLOUT)
            done = {}
            while len(done) < SIMULTANEOUS and (left := start + HANDSHAKE_WITHIN - time.monotonic()) > 0:
                for fd, _ in poller.poll(left * 1000):
                    poller.unregister(fd)
                    done[fd] = time.monotonic() - start
            for sock in sockets:
                if sock.fileno() in done:
                    self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
            queued = accept_queue(port)
        finally:
            for sock in sockets:
                sock.close()
        print(f"{len(done)} of {SIMULTANEOUS} connects completed within {HANDSHAKE_WITHIN} s (slowest "
              f"{max(done.values(), default=0):.3f} s); {queued} in the accept queue")
        self.assertEqual(len(done), expected)
        # The server held both its connections throughout: neither was closed to make room.
        for sock in (held, newcomer):
            sock.setblocking(False)
            with self.assertRaises(BlockingIOError):
                sock.recv(1)
        # Once the held request's client goes, the server takes connections again.
        held.close()
        newcomer.close()
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        try:
            sock.sendall(raw_post(auth, GETBLOCKCOUNT))
            self.assertEqual(read_whole_reply(sock, 30), (200, {"result": 0, "error": None, "id": 1}))
        finally:
            sock.close()

    def test_reopening_flood_drops_no_honest_connect(self):
        node = self.add_node(["-rest"])
        node.start()
        node.wait_started()
        port = node.rpc_port
        auth = basic_auth(*read_cookie(node))
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(raw_post(auth, {"method": "getblockhash", "params": [0], "id": 1}))
        genesis = read_whole_reply(sock, 30)[1]["result"]
        sock.close()
        # Every kind of request that needs no credential, in turn; each process reopens at once what is closed.
        attackers = [AttackProcess(PipelineAttacker(port, ATTACK_CONNECTIONS // ATTACK_PROCESSES, pipelines(genesis),
                                                    reopen=True))
                     for _ in range(ATTACK_PROCESSES)]
        calls = []  # (seconds to connect, seconds to the answer, what went wrong or None)
        for attacker in attackers:
            attacker.start()
        try:
            deadline = time.monotonic() + 10
            while sum(a.piped for a in attackers) < DEFAULT_CAP and time.monotonic() < deadline:
                time.sleep(0.05)
            end = time.monotonic() + ATTACK_SECONDS
            while time.monotonic() < end:
                start = time.monotonic()
                connected = None
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=3 * FRESH_LIMIT[True])
                    connected = time.monotonic() - start
                    try:
                        sock.sendall(raw_post(auth, GETBLOCKCOUNT))
                        status, reply = read_whole_reply(sock, 3 * FRESH_LIMIT[True])
                    finally:
                        sock.close()
                    wrong = None if (status, reply.get("result")) == (200, 0) else f"{status} {reply}"
                except OSError as e:
                    wrong = repr(e)
                calls.append((connected, time.monotonic() - start, wrong))
                time.sleep(0.1)
        finally:
            for attacker in attackers:
                attacker.stop()
        connects = [c for c, _, _ in calls if c is not None]
        slowest = max(seconds for _, seconds, _ in calls)
        wrongs = [wrong for _, _, wrong in calls if wrong]
        print(f"{ATTACK_PROCESSES} processes reopening {ATTACK_CONNECTIONS} pipelines: "
              f"{sum(a.opened for a in attackers)} connections opened, "
              f"{sum(a.closed_by_server for a in attackers)} closed by the server; {len(calls)} fresh calls, "
              f"{len(wrongs)} not answered, slowest "
              f"{slowest:.3f} s, slowest connect {max(connects):.3f} s, "
              f"{sum(1 for c in connects if c >= RETRY_DELAY)} connects of {RETRY_DELAY} s or more")
        self.assertEqual(wrongs, [])
        # A connect is the system's alone, however loaded the machine: one that waits a second was dropped.
        self.assertLess(max(connects), RETRY_DELAY)
        self.assertLess(slowest, FRESH_LIMIT[True])
        self.assertGreater(sum(a.closed_by_server for a in attackers), 0)

    def test_start_up_line_names_a_short_backlog(self):
        backlog = system_max_backlog()
        if backlog is None:
            self.skipTest(f"{SOMAXCONN} cannot be read")
        for cap, said in ((backlog, False), (backlog + 1, True)):
            with self.subTest(cap=cap):
                node = self.add_node([f"-rpcmaxconnections={cap}"])
                node.start()
                node.wait_started()
                log = node.read_debug_log()
                node.stop()
                self.assertEqual(SHORT_BACKLOG_LINE.format(backlog, cap) in log, said)


if __name__ == "__main__":
    main()
