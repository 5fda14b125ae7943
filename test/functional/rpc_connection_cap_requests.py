#!/usr/bin/env python3
"""The connection cap closes no request a client has sent. At -rpcmaxconnections 3, 50 and the default, a client
without credentials keeps more connections open than the cap allows (one new every 5 ms), either silent or each
with one byte of a head, while honest callers ask getblockcount on kept-alive connections: back to back, pausing
0.5 to 5 s between calls, with http.client and (where installed) requests, and on a fresh connection per call.
Every request an honest caller sent is answered; an honest kept-alive connection is not even closed, since the
attacker's connections go first; and the attacker's connections are closed to make room."""

import http.client
import json
import os
import select
import socket
import threading
import time

from framework.rpc import basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit

try:
    import requests
except ImportError:
    requests = None

DEFAULT_CAP = 1000
# Seconds each attacker runs against each cap; the callers that pause make a few calls in it.
CASE_SECONDS = float(os.environ.get("RPC_CAP_CASE_SECONDS", "6"))
PAUSES = [0.5, 1.5, 5.0, 0.8, 3.0]
BODY = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "getblockcount", "params": []}).encode()
# One byte of a head, the start of an honest-looking request.
ONE_BYTE = b"P"


def closed_by_peer(sock):
    """Whether the server has closed this idle connection (it reads as ended), as a careful client checks before
    reusing one: a request sent on it could not be answered, and the client cannot have sent it yet."""
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


class Tally:
    """What one caller saw."""

    def __init__(self, name):
        self.name = name
        self.answered = 0
        self.lost = []  # what sent requests ended in
        self.reopened = 0  # kept-alive connections found closed before a send

    def __repr__(self):
        return f"{self.name}: {self.answered} answered, {len(self.lost)} lost, {self.reopened} reopened"


class HTTPClientCaller:
    """getblockcount on one kept-alive http.client connection; a request sent and not answered is lost, never
    sent again."""

    def __init__(self, port, auth, fresh=False):
        self.port = port
        self.headers = {"Authorization": auth, "Content-Type": "application/json"}
        self.fresh = fresh
        self.conn = None

    def call(self, tally):
        if self.conn is not None and self.conn.sock is not None and closed_by_peer(self.conn.sock):
            tally.reopened += 1
            self.close()
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            self.conn.request("POST", "/", body=BODY, headers=self.headers)
            reply = self.conn.getresponse()
            data = reply.read()
            if reply.status != 200 or json.loads(data)["result"] != 0:
                tally.lost.append(f"status {reply.status}: {data[:100]!r}")
            else:
                tally.answered += 1
            if reply.will_close or self.fresh:
                self.close()
        except (OSError, http.client.HTTPException) as e:
            tally.lost.append(repr(e))
            self.close()

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class PipelinedCaller:
    """50 getblockcount requests at once on one kept-alive connection, then their 50 replies: most of them wait in
    the server's buffers, or the kernel's, while the first are answered."""

    PIPELINED = 50

    def __init__(self, port, auth):
        self.port = port
        self.request = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
                        f"Content-Type: application/json\r\nContent-Length: {len(BODY)}\r\n\r\n").encode() + BODY
        self.sock = None

    def call(self, tally):
        if self.sock is not None and closed_by_peer(self.sock):
            tally.reopened += 1
            self.close()
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        answered = 0
        try:
            self.sock.sendall(self.request * self.PIPELINED)
            reader = self.sock.makefile("rb")
            for _ in range(self.PIPELINED):
                status_line = reader.readline()
                if not status_line:
                    raise ConnectionError("closed before the reply")
                length = None
                while (line := reader.readline()) not in (b"\r\n", b""):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                data = reader.read(length or 0)
                if status_line.split()[1] != b"200" or json.loads(data)["result"] != 0:
                    break
                answered += 1
        except (OSError, http.client.HTTPException) as e:
            tally.lost.append(f"{self.PIPELINED - answered} of {self.PIPELINED} pipelined: {e!r}")
            tally.answered += answered
            self.close()
            return
        tally.answered += answered
        if answered < self.PIPELINED:
            tally.lost.append(f"{self.PIPELINED - answered} of {self.PIPELINED} pipelined unanswered")
            self.close()

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class RequestsCaller:
    """getblockcount on a requests.Session, which checks a pooled connection before reusing it and sends no POST
    again."""

    def __init__(self, port, auth):
        self.url = f"http://127.0.0.1:{port}/"
        self.session = requests.Session()
        self.session.headers.update({"Authorization": auth, "Content-Type": "application/json"})

    def call(self, tally):
        try:
            reply = self.session.post(self.url, data=BODY, timeout=30)
            if reply.status_code != 200 or reply.json()["result"] != 0:
                tally.lost.append(f"status {reply.status_code}: {reply.text[:100]!r}")
            else:
                tally.answered += 1
        except requests.RequestException as e:
            tally.lost.append(repr(e))

    def close(self):
        self.session.close()


class Attacker:
    """Keeps `keep` connections open, one new every 5 ms, each silent or with one byte of a head; replaces those
    the server closes, and counts them."""

    def __init__(self, port, keep, first_bytes):
        self.port = port
        self.keep = keep
        self.first_bytes = first_bytes
        self.sockets = []
        self.closed_by_server = 0
        self.opened = 0

    def open_one(self):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError:
            return
        if self.first_bytes:
            sock.sendall(self.first_bytes)
        sock.setblocking(False)
        self.sockets.append(sock)
        self.opened += 1

    def reap(self):
        left = []
        for sock in self.sockets:
            try:
                data = sock.recv(65536)
                # A silent connection gets nothing but its end; a one-byte head never completes.
                if data:
                    left.append(sock)
                    continue
            except BlockingIOError:
                left.append(sock)
                continue
            except OSError:
                pass
            self.closed_by_server += 1
            sock.close()
        self.sockets = left

    def run(self, stop):
        # The connections up to the cap at once, then one new every 5 ms, the attacker's own oldest closed beyond
        # `keep`.
        while len(self.sockets) < self.keep and not stop.is_set():
            self.open_one()
        while not stop.is_set():
            self.open_one()
            self.reap()
            while len(self.sockets) > self.keep:
                self.sockets.pop(0).close()
            time.sleep(0.005)

    def close(self):
        for sock in self.sockets:
            sock.close()


class RPCConnectionCapRequestsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 8192)

    def test_no_sent_request_is_lost_at_the_cap(self):
        for cap in (3, 50, None):
            args = ["-debug=http"] + ([f"-rpcmaxconnections={cap}"] if cap else [])
            node = self.add_node(args)
            node.start()
            node.wait_started()
            auth = basic_auth(*read_cookie(node))
            for attack, first_bytes in (("silent", b""), ("one-byte head", ONE_BYTE)):
                with self.subTest(cap=cap or "default", attack=attack):
                    self.run_case(node, cap or DEFAULT_CAP, attack, first_bytes, auth)
            node.stop()

    def run_case(self, node, cap, attack, first_bytes, auth):
        port = node.rpc_port
        # Fewer honest connections than the cap, so that the attacker's are always there to close first.
        callers = [("http.client back to back", HTTPClientCaller(port, auth), None),
                   ("http.client pausing", HTTPClientCaller(port, auth), PAUSES)]
        if cap > 3:
            callers.append(("http.client back to back 2", HTTPClientCaller(port, auth), None))
            callers.append(("http.client pausing 2", HTTPClientCaller(port, auth), PAUSES[2:] + PAUSES[:2]))
            callers.append(("pipelined", PipelinedCaller(port, auth), None))
            callers.append(("fresh connection per call", HTTPClientCaller(port, auth, fresh=True), [0.05]))
            if requests is not None:
                callers.append(("requests back to back", RequestsCaller(port, auth), None))
                callers.append(("requests pausing", RequestsCaller(port, auth), PAUSES[1:] + PAUSES[:1]))
        tallies = [Tally(name) for name, _, _ in callers]
        stop = threading.Event()
        # The honest connections are open, and idle, before the attack starts.
        for (_, caller, _), tally in zip(callers, tallies):
            caller.call(tally)
        attacker = Attacker(port, cap + 10, first_bytes)
        attack_thread = threading.Thread(target=attacker.run, args=(stop,))

        def call_loop(caller, pauses, tally):
            turn = 0
            while not stop.is_set():
                caller.call(tally)
                if pauses:
                    stop.wait(pauses[turn % len(pauses)])
                    turn += 1

        threads = [threading.Thread(target=call_loop, args=(caller, pauses, tally))
                   for (_, caller, pauses), tally in zip(callers, tallies)]
        attack_thread.start()
        for thread in threads:
            thread.start()
        try:
            stop.wait(CASE_SECONDS)
        finally:
            stop.set()
            attack_thread.join()
            for thread in threads:
                thread.join()
            attacker.reap()
            attacker.close()
            for _, caller, _ in callers:
                caller.close()
        print(f"cap {cap}, {attack} attacker: {attacker.opened} connections opened, {attacker.closed_by_server} "
              f"closed by the server; {tallies}")
        for tally in tallies:
            self.assertEqual(tally.lost, [], tally.name)
            self.assertGreater(tally.answered, 1, tally.name)
        for tally in tallies:
            if not tally.name.startswith("fresh"):
                self.assertEqual(tally.reopened, 0, tally.name)
        # The attacker's connections were closed to make room, silent and slow heads alike: about one for each it
        # opened beyond the cap.
        self.assertGreater(attacker.closed_by_server, 0)
        self.assertGreaterEqual(attacker.closed_by_server, (attacker.opened - cap - 10) // 2)


if __name__ == "__main__":
    main()
