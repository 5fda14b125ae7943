#!/usr/bin/env python3
"""Clients without credentials that pipeline requests and never read lock no owner out at -rpcmaxconnections. At the
caps 3, 50 and the default, sockets with a 1 KiB receive buffer each pipeline a megabyte of requests that need no
credential (GET /, GET /wallet/x, an unknown path, POSTs with a wrong password, REST block requests) and never read
the answers: GET / alone, and every kind by an attacker that reopens at once every connection the server closes.
Meanwhile honest callers ask getblockcount: on a fresh connection each time, and on kept-alive connections
(http.client, and requests where installed) pausing 0.5 to 5 s. Every fresh call is answered with its result in good time, and no request an honest
caller sent goes unanswered: the attackers' connections are the ones closed to make room."""

import multiprocessing
import os
import select
import socket
import threading
import time

from framework.rpc import RPCClient, basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit
from rpc_connection_cap_requests import PAUSES, HTTPClientCaller, RequestsCaller, Tally, requests

DEFAULT_CAP = 1000
# Seconds each case runs; honest fresh calls are made one after another throughout.
CASE_SECONDS = float(os.environ.get("RPC_UNCREDENTIALED_CASE_SECONDS", "6"))
# The goal is 2 s in the release build; the sanitizer build, on a loaded machine, gets a margin, the wider when the
# attacker reopens at once what is closed, and so keeps the server's loop busy with its connections. On a server
# that shields these requests, fresh calls wait for seconds (GET / alone at the default cap) or time out.
FRESH_LIMIT = {False: 3.0, True: 8.0}
PIPELINE_BYTES = 1 << 20
WRONG_AUTH = basic_auth("__cookie__", "wrong")
GENESIS_REST = "/rest/block/{}.json"


def pipelines(genesis):
    """Requests of each kind that needs no credential, each repeated to about a megabyte, one list entry per
    attacking socket in turn."""
    body = b'{"method":"getblockcount"}'
    kinds = [
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        b"GET /wallet/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {WRONG_AUTH}\r\nContent-Length: {len(body)}\r\n\r\n"
         ).encode() + body,
        f"GET {GENESIS_REST.format(genesis)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode(),
    ]
    # GET / first; a wrong password is refused and closed anyway: one socket in ten is enough of those.
    order = [0, 1, 2, 4, 0, 1, 2, 4, 0, 3]
    return [kinds[i] * (PIPELINE_BYTES // len(kinds[i])) for i in order]


class PipelineAttacker:
    """Keeps `count` never-reading connections, each pipelining one kind of request as far as the kernel takes it;
    with `reopen`, every connection the server closes is replaced at once. Connections are opened without waiting
    for the server to accept them: one that stops accepting holds them in its backlog."""

    def __init__(self, port, count, requests_by_kind, reopen):
        self.port = port
        self.count = count
        self.requests_by_kind = requests_by_kind
        self.reopen = reopen
        self.sockets = {}  # fd -> (socket, kind, connected)
        self.poller = select.poll()
        self.opened = 0
        self.piped = 0  # connections that sent their pipeline
        self.closed_by_server = 0

    def open_one(self, kind):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", self.port))
        self.sockets[sock.fileno()] = (sock, kind, False)
        self.poller.register(sock.fileno(), select.POLLOUT | select.POLLRDHUP)
        self.opened += 1

    def step(self, stop):
        for fd, events in self.poller.poll(50):
            sock, kind, connected = self.sockets[fd]
            if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                # Closed by the server: its end of stream or reset, seen without reading a byte.
                self.poller.unregister(fd)
                del self.sockets[fd]
                sock.close()
                self.closed_by_server += 1
                if self.reopen and not stop.is_set():
                    self.open_one(kind)
            elif events & select.POLLOUT and not connected:
                try:
                    sock.send(self.requests_by_kind[kind])
                except OSError:
                    pass
                self.sockets[fd] = (sock, kind, True)
                self.poller.modify(fd, select.POLLRDHUP)
                self.piped += 1

    def run(self, stop):
        for i in range(self.count):
            self.open_one(i % len(self.requests_by_kind))
        while not stop.is_set():
            self.step(stop)

    def close(self):
        for sock, _, _ in self.sockets.values():
            sock.close()
        self.sockets = {}


class AttackProcess:
    """Runs an attacker in a process of its own, as a real one is: in this process it would hold the interpreter
    lock between an honest caller's connect and its send, and make the caller look slower than it is. Its counts
    are shared; the attacker's connections close when it stops."""

    def __init__(self, attacker):
        self.attacker = attacker
        self.stop_event = multiprocessing.Event()
        self.counts = multiprocessing.Array("q", 3)  # opened, piped, closed by the server
        self.process = multiprocessing.get_context("fork").Process(target=self._run)

    def _run(self):
        attacker = self.attacker
        for i in range(attacker.count):
            attacker.open_one(i % len(attacker.requests_by_kind))
        while not self.stop_event.is_set():
            attacker.step(self.stop_event)
            self.counts[:] = [attacker.opened, attacker.piped, attacker.closed_by_server]
        attacker.close()

    def start(self):
        self.process.start()

    def stop(self):
        self.stop_event.set()
        self.process.join(timeout=60)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()

    @property
    def opened(self):
        return self.counts[0]

    @property
    def piped(self):
        return self.counts[1]

    @property
    def closed_by_server(self):
        return self.counts[2]


class RPCUncredentialedPipelinesTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        # The default cap's attack holds some 1,200 sockets here and as many in the daemon.
        raise_fd_limit(self, 8192)

    def test_pipelines_without_credentials_lock_no_owner_out(self):
        for cap in (3, 50, None):
            node = self.add_node(["-rest"] + ([f"-rpcmaxconnections={cap}"] if cap else []))
            node.start()
            node.wait_started()
            cookie = read_cookie(node)
            client = RPCClient(node.rpc_port, *cookie)
            genesis = client.call("getblockhash", 0)
            client.close()
            every_kind = pipelines(genesis)
            # (reopens what is closed, the pipelines of its sockets in turn): GET / alone, and every kind.
            for reopen, requests_by_kind in ((False, every_kind[:1]), (True, every_kind)):
                with self.subTest(cap=cap or "default", reopen=reopen, kinds=len(requests_by_kind)):
                    self.run_case(node, cap or DEFAULT_CAP, cookie, requests_by_kind, reopen)
            node.stop()

    def run_case(self, node, cap, cookie, requests_by_kind, reopen):
        port = node.rpc_port
        auth = basic_auth(*cookie)
        # Fewer honest connections than the cap; each carries authenticated requests.
        callers = [("http.client pausing", HTTPClientCaller(port, auth), PAUSES)]
        if cap > 3:
            callers.append(("http.client pausing 2", HTTPClientCaller(port, auth), PAUSES[2:] + PAUSES[:2]))
            if requests is not None:
                callers.append(("requests pausing", RequestsCaller(port, auth), PAUSES[1:] + PAUSES[:1]))
        tallies = [Tally(name) for name, _, _ in callers]
        for (_, caller, _), tally in zip(callers, tallies):
            caller.call(tally)
        # Beyond the cap by a fifth, and by 20 at the small caps.
        attacker = AttackProcess(PipelineAttacker(port, cap + max(20, cap // 5), requests_by_kind, reopen))
        stop = threading.Event()

        def call_loop(caller, pauses, tally):
            turn = 0
            while not stop.is_set():
                stop.wait(pauses[turn % len(pauses)])
                turn += 1
                caller.call(tally)

        threads = [threading.Thread(target=call_loop, args=(caller, pauses, tally))
                   for (_, caller, pauses), tally in zip(callers, tallies)]
        fresh = []  # (seconds, what went wrong or None)
        attacker.start()
        try:
            # The attack is in place before the honest calls start: every connection the server took has its
            # pipeline (those beyond wait in its backlog).
            deadline = time.monotonic() + 10
            while attacker.piped < min(attacker.attacker.count, cap) and time.monotonic() < deadline:
                time.sleep(0.05)
            for thread in threads:
                thread.start()
            end = time.monotonic() + CASE_SECONDS
            while time.monotonic() < end:
                start = time.monotonic()
                client = RPCClient(port, *cookie, timeout=3 * FRESH_LIMIT[reopen])
                try:
                    self.assertEqual(client.call("getblockcount"), 0)
                    fresh.append((time.monotonic() - start, None))
                except Exception as e:  # noqa: BLE001 - every failure is reported below
                    fresh.append((time.monotonic() - start, repr(e)))
                finally:
                    client.close()
                time.sleep(0.1)
        finally:
            stop.set()
            attacker.stop()
            for thread in threads:
                thread.join()
            for _, caller, _ in callers:
                caller.close()
        slowest = max(seconds for seconds, _ in fresh)
        print(f"cap {cap}, reopen {reopen}: {attacker.opened} attacker connections opened, "
              f"{attacker.closed_by_server} closed by the server; {len(fresh)} fresh calls, slowest {slowest:.3f} s; "
              f"{tallies}")
        self.assertEqual([error for _, error in fresh if error], [])
        self.assertLess(slowest, FRESH_LIMIT[reopen])
        for tally in tallies:
            self.assertEqual(tally.lost, [], tally.name)
            self.assertGreater(tally.answered, 1, tally.name)
            # Not even closed between its calls: the attackers' connections go first.
            self.assertEqual(tally.reopened, 0, tally.name)
        # The attackers' connections were the ones closed to make room.
        self.assertGreater(attacker.closed_by_server, 0)


if __name__ == "__main__":
    main()
