#!/usr/bin/env python3
# ctest COST: 70
"""Connect floods through the RPC server's deep listen queue leave honest callers served. From 4 processes, each with
up to 500 connects pending: connects reset at once without a byte (churn), 10,000 silent sockets reopened as soon as
the server closes one, and 10,000 that send half a head and reopen likewise, at the default -rpcmaxconnections;
while they run, a caller asks getblockcount on a fresh connection every 0.1 s. Nine in ten calls are answered within
2 s and none takes 8 s or more, counted in what the daemon's event loop ran meanwhile (its thread's CPU time, so that
the machine's other work is left out), at least half within 2 s of the clock, none goes unanswered for long, and the
daemon holds no more descriptors than the cap and a bounded margin: the server takes a bounded number of connections
from the queue in each pass of its loop, reads and answers in between, and frees what it closed at once. At
-rpcmaxconnections=1 with an authenticated request held and a silent newcomer, a call behind 3,000 silent connects
waiting in the queue is answered within seconds, and behind 6,000 (more than the queue holds) within seconds more: a
connection that sat silent in the queue since its handshake is closed at once for the next. At cap 3 with -rest and
at cap 50, under 10,000 silent reopening sockets, calls are answered as at the default cap, at least half within
2 s of the clock.

RPC_FLOOD_SECONDS sets how long each flood runs (default 10 s; the figures of the report were taken with 20)."""

import os
import select
import socket
import struct
import threading
import time

from framework.rpc import basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import Repeating, ThreadClock, raise_fd_limit
from rpc_gone_clients import raw_post, read_whole_reply
from rpc_listen_backlog import held_request
from rpc_uncredentialed_pipelines import AttackProcess

FLOOD_SECONDS = float(os.environ.get("RPC_FLOOD_SECONDS", "10"))
PROCESSES = 4
# The floods reach 25,000 to 50,000 connects a second on a quiet machine. With twice as many pending the half flood
# keeps the server's loop busy all the time there; but on a loaded machine, where four attackers take the cores from
# the loop's one thread, it leaves honest connects dropped by the system and retried for up to 12 s while the loop
# runs a tenth of the time, and the bounds of the clock would measure the machine.
PENDING_PER_PROCESS = 500
HELD_SOCKETS = 10000
HALF_HEAD = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Le"
DEFAULT_CAP = 1000
CALL_EVERY = 0.1
# A call not answered in this time counts as unanswered.
CALL_TIMEOUT = 20.0
# The goals (release build, an unloaded machine): 90 % of the calls within 2 s, none of 8 s or more, at most 5 %
# unanswered, fewer than a tenth of the connects (a quarter while 10,000 sockets are held) of 1 s or more, the
# daemon's descriptors below the cap plus 1,200. At the default cap the calls are held to the first two in what the
# daemon's event loop ran meanwhile (LOOP_WITHIN, LOOP_SHARE_WITHIN, LOOP_WORST), which a loaded machine does not
# stretch: on it the loop runs a fraction of the time and every call waits that much longer whatever the server does.
# The bounds of the clock (WITHIN, SHARE_WITHIN, SHARE_UNANSWERED) leave room for a loaded machine and the sanitizer
# build. The floods reopen only what the server closed, so they go at the pace of its loop; where they reconnect
# faster than the loop drains its queue, the queue stays full, and an honest connect is dropped by the system and
# retried after 1, 3 and 7 s: calls of 4 s to 12 s.
WITHIN = 2.0
SHARE_WITHIN = 0.5
SHARE_UNANSWERED = 0.1
LOOP_WITHIN = 2.0
LOOP_SHARE_WITHIN = 0.9
LOOP_WORST = 8.0
FD_MARGIN = 1200
# The goal behind 3,000 silent connects at cap 1 is 2 s; a server that waits 10 ms for each head takes 30 s.
QUEUE_WITHIN = 8.0
GETBLOCKCOUNT = {"method": "getblockcount", "id": 1}


# --- Attackers, each in a process of its own ------------------------------------------------------------------------


class Flood:
    """One attacker, run by AttackProcess in a process of its own: `kind` "churn" connects and resets at once
    (SO_LINGER 0) without sending a byte; "silent" holds `held` sockets saying nothing and "half" holds them after
    half a head, each reopening at once a socket the server closed. At most `pending` connects are in progress at
    once."""

    count = 0  # AttackProcess opens nothing of its own: each step tops the connects up
    requests_by_kind = [None]

    def __init__(self, port, kind, held, pending=PENDING_PER_PROCESS):
        self.port = port
        self.kind = kind
        self.held = held if kind != "churn" else 0
        self.pending = pending
        self.poller = select.poll()
        self.connecting = {}  # fd -> socket
        self.holding = {}
        self.opened = 0  # connects completed
        self.piped = 0
        self.closed_by_server = 0

    def open_one(self, _kind=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", self.port))
        self.connecting[sock.fileno()] = sock
        self.poller.register(sock.fileno(), select.POLLOUT)

    def step(self, _stop):
        while (len(self.connecting) < self.pending and
               len(self.connecting) + len(self.holding) < max(self.held, self.pending)):
            self.open_one()
        for fd, events in self.poller.poll(20):
            if fd in self.connecting:
                sock = self.connecting.pop(fd)
                if events & (select.POLLERR | select.POLLHUP) or sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    self.poller.unregister(fd)
                    sock.close()
                    continue
                self.opened += 1
                if self.kind == "churn":
                    self.poller.unregister(fd)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                    continue
                if self.kind == "half":
                    try:
                        sock.send(HALF_HEAD)
                    except OSError:
                        pass
                self.holding[fd] = sock
                self.poller.modify(fd, select.POLLRDHUP)
            elif fd in self.holding:
                # Closed by the server: its end of stream or reset, seen without reading a byte.
                sock = self.holding.pop(fd)
                self.poller.unregister(fd)
                sock.close()
                self.closed_by_server += 1

    def close(self):
        for sock in list(self.connecting.values()) + list(self.holding.values()):
            sock.close()


def floods(port, kind, processes=PROCESSES):
    return [AttackProcess(Flood(port, kind, HELD_SOCKETS // processes)) for _ in range(processes)]


# --- What honest callers and the daemon see --------------------------------------------------------------------------


class Call:
    def __init__(self, connect, seconds, wrong):
        self.connect = connect  # seconds to connect, None when it failed
        self.seconds = seconds  # to the answer, or to the failure
        self.wrong = wrong      # what went wrong, None for the answer 200 with the height
        self.loop_seconds = None  # what the daemon's event loop ran meanwhile (flood_calls), in CPU seconds


def fresh_call(port, auth, request=GETBLOCKCOUNT, expected=0):
    start = time.monotonic()
    connect = None
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT)
        connect = time.monotonic() - start
        try:
            sock.sendall(raw_post(auth, request))
            status, reply = read_whole_reply(sock, max(0.1, CALL_TIMEOUT - connect))
        finally:
            sock.close()
        wrong = None if (status, reply.get("result")) == (200, expected) else f"{status} {reply}"
    except OSError as e:
        wrong = repr(e)
    return Call(connect, time.monotonic() - start, wrong)


class FdSampler(Repeating):
    """Samples the daemon's open descriptors (/proc/<pid>/fd) every 50 ms; keeps the largest count."""

    def __init__(self, pid):
        super().__init__(self._sample, 0.05)
        self.pid = pid
        self.most = 0

    def _sample(self):
        try:
            self.most = max(self.most, len(os.listdir(f"/proc/{self.pid}/fd")))
        except OSError:
            pass


class Figures:
    def __init__(self, calls, attackers, seconds, most_fds, loop_share=None):
        self.calls = calls
        self.loop_share = loop_share  # of the flood's seconds, those the daemon's event loop ran
        answered = [c for c in calls if c.wrong is None]
        connects = [c.connect for c in calls if c.connect is not None]
        self.within = self.share_within(WITHIN)
        self.unanswered = sum(1 for c in calls if c.wrong is not None) / len(calls)
        self.worst = max(c.seconds for c in calls)
        self.slow_connects = sum(1 for c in connects if c >= 1.0) / max(1, len(connects))
        self.worst_connect = max(connects, default=0)
        self.rate = sum(a.opened for a in attackers) / seconds
        self.most_fds = most_fds
        self.wrongs = [c.wrong for c in calls if c.wrong]

    def share_within(self, seconds):
        """The share of the calls answered within `seconds`."""
        return sum(1 for c in self.calls if c.wrong is None and c.seconds < seconds) / len(self.calls)

    def share_within_loop(self, seconds):
        """The share of the calls answered while the daemon's event loop ran less than `seconds`."""
        return sum(1 for c in self.calls if c.wrong is None and c.loop_seconds < seconds) / len(self.calls)

    def worst_loop(self):
        """The most the daemon's event loop ran during a call, answered or not."""
        return max(c.loop_seconds for c in self.calls)

    def line(self, what):
        return (f"{what}: {self.rate:.0f} connects/s; {len(self.calls)} calls, {self.within:.0%} within {WITHIN} s, "
                f"worst {self.worst:.2f} s, {self.unanswered:.0%} unanswered, {self.slow_connects:.0%} connects of 1 s "
                f"or more (worst {self.worst_connect:.2f} s); the daemon's open descriptors at most {self.most_fds}"
                + (f"; its event loop ran {self.loop_share:.0%} of the time, {self.share_within_loop(WITHIN):.0%} of "
                   f"the calls within {WITHIN} s of it (worst {self.worst_loop():.2f} s)"
                   if self.loop_share is not None else ""))


def flood_calls(node, auth, attackers, seconds=FLOOD_SECONDS, request=GETBLOCKCOUNT, expected=0):
    """Runs the floods for `seconds` while a call on a fresh connection starts every CALL_EVERY seconds, each in a
    thread of its own, so that a slow one delays no other."""
    calls = []
    threads = []
    loop = ThreadClock(node.process.pid, "v-http")

    def call():
        began = loop()
        made = fresh_call(node.rpc_port, auth, request, expected)
        made.loop_seconds = loop() - began
        calls.append(made)

    with FdSampler(node.process.pid) as fds:
        flooding = time.monotonic()
        loop_began = loop()
        for attacker in attackers:
            attacker.start()
        try:
            # The floods reach their pace before the calls are counted.
            time.sleep(1)
            start = time.monotonic()
            while time.monotonic() < start + seconds:
                threads.append(threading.Thread(target=call))
                threads[-1].start()
                time.sleep(CALL_EVERY)
            for thread in threads:
                thread.join()
        finally:
            flooded = time.monotonic() - flooding
            loop_ran = loop() - loop_began
            for attacker in attackers:
                attacker.stop()
    return Figures(calls, attackers, flooded, fds.most, loop_ran / flooded)


def assert_served(testcase, figures, cap, within=WITHIN):
    """At most SHARE_UNANSWERED of the calls unanswered, SHARE_WITHIN of them within `within` seconds, and the daemon's
    descriptors below the cap and FD_MARGIN."""
    testcase.assertLessEqual(figures.unanswered, SHARE_UNANSWERED, figures.wrongs[:5])
    testcase.assertGreaterEqual(figures.share_within(within), SHARE_WITHIN, f"the share of calls within {within} s")
    testcase.assertLess(figures.most_fds, cap + FD_MARGIN)


class RPCConnectFloodsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        # 10,000 held sockets here, as many connects in the daemon's queue and its connections.
        raise_fd_limit(self, 20000)

    def start_node(self, args=()):
        node = self.add_node(list(args))
        node.start()
        node.wait_started()
        return node, basic_auth(*read_cookie(node))

    def test_floods_at_the_default_cap(self):
        node, auth = self.start_node()
        for kind in ("churn", "silent", "half"):
            with self.subTest(kind=kind):
                figures = flood_calls(node, auth, floods(node.rpc_port, kind))
                print(figures.line(f"{kind} flood at the default cap"))
                assert_served(self, figures, DEFAULT_CAP)
                self.assertGreaterEqual(figures.share_within_loop(LOOP_WITHIN), LOOP_SHARE_WITHIN,
                                        f"the share of calls within {LOOP_WITHIN} s of the event loop's time")
                self.assertLess(figures.worst_loop(), LOOP_WORST, "the event loop's time during the slowest call")
                # The node recovers at once.
                time.sleep(2)
                self.assertIsNone(fresh_call(node.rpc_port, auth).wrong)

    def test_silent_queue_at_cap_one(self):
        node, auth = self.start_node(["-rpcmaxconnections=1"])
        port = node.rpc_port
        held = held_request(self, port, auth)
        time.sleep(1)
        newcomer = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(newcomer.close)
        time.sleep(0.5)
        # 6,000 overflow the queue: the call's connect may wait for the system's retry.
        for queued, within in ((3000, QUEUE_WITHIN), (6000, QUEUE_WITHIN + 3)):
            sockets = []
            try:
                for _ in range(queued):
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    sock.setblocking(False)
                    sock.connect_ex(("127.0.0.1", port))
                    sockets.append(sock)
                call = fresh_call(port, auth)
            finally:
                for sock in sockets:
                    sock.close()
            connect = "failed" if call.connect is None else f"{call.connect:.2f} s"
            print(f"cap 1, a request held and a silent newcomer: the call behind {queued} silent connects took "
                  f"{call.seconds:.2f} s (connect {connect}), {call.wrong or 'answered'}")
            self.assertIsNone(call.wrong)
            self.assertLess(call.seconds, within)
        # The held request was not closed for them.
        held.setblocking(False)
        with self.assertRaises(BlockingIOError):
            held.recv(1)

    def test_silent_floods_at_small_caps(self):
        for cap, args in ((3, ["-rest"]), (50, [])):
            with self.subTest(cap=cap):
                node, auth = self.start_node([f"-rpcmaxconnections={cap}"] + args)
                figures = flood_calls(node, auth, floods(node.rpc_port, "silent"))
                print(figures.line(f"silent flood at cap {cap} {' '.join(args)}"))
                assert_served(self, figures, cap)
                node.stop()


if __name__ == "__main__":
    main()
