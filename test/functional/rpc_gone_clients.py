#!/usr/bin/env python3
# ctest COST: 60
"""Clients that have gone free their places at once. After a flood of never-reading pipelines without credentials
at the default -rpcmaxconnections, every attacking socket closed: a fresh call is answered at once and the node
holds no more than a few connections beyond the honest callers' within seconds. At cap 3, four authenticated long
polls (waitfornewblock, waitforblock, waitforblockheight, getblocktemplate with a long-poll id, or a batch that
holds one) whose clients close (a reset, or an end of stream) end at once: a fresh call is answered and their
connections are gone. So do four polls that take every worker at -rpcthreads=4 whose clients sent something behind
them (a trailing CRLF, or a pipelined call, which is then never run) before they closed or half-closed: a fresh call
is answered within a second and a stop by RPC ends the node. A client that half-closes once it sent getblockcount
(twice, pipelined), or sendtoaddress, still gets each answer, and a poll with a trailing CRLF whose client stays
gets its own."""

import json
import socket
import struct
import threading
import time

from framework.rpc import RPCClient, basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit, wait_until
from framework.wallet import MiniWallet
from rpc_uncredentialed_pipelines import PipelineAttacker

ATTACK_SECONDS = 4
# The goals are 2 s (the fresh call) and 5 s (the connections) in the release build; the sanitizer build, on a
# loaded machine, gets a margin. Without the fix the fresh call waits for the long polls' minute, or for the
# flood's buffered requests to be served, and connections stay for minutes.
FRESH_LIMIT = 6.0
CONNECTIONS_WITHIN = 10.0
EXTRA_CONNECTIONS = 5
POLL_MS = 60000
# A poll whose client has gone gives its worker back within 1 s in the release build; the bound gives the sanitizer
# build on a loaded machine a margin. Without the fix the fresh call waits for a poll's minute, and so does a stop.
GONE_POLL_LIMIT = 4.0
STOP_LIMIT = 10.0
RULES = {"rules": ["segwit", "blake2b"]}


def server_connections(port):
    """Connections the server holds open on its RPC port (established, or closed by their client and not yet by
    the server), accepted or still in its backlog."""
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] in ("01", "08"):
                count += 1
    return count


def raw_post(auth, request):
    body = json.dumps(request).encode()
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def read_whole_reply(sock, timeout):
    """The status and JSON body of one reply on sock."""
    return read_replies(sock, 1, timeout)[0]


def read_replies(sock, count, timeout):
    """The statuses and JSON bodies of the next count replies on sock, in order."""
    sock.settimeout(timeout)
    data = b""
    replies = []

    def more(what):
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed {what} after {data!r}")
        return chunk

    while len(replies) < count:
        while b"\r\n\r\n" not in data:
            data += more("before a head")
        head, _, data = data.partition(b"\r\n\r\n")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length"))
        while len(data) < length:
            data += more("within a body")
        replies.append((int(head.split(b" ")[1]), json.loads(data[:length])))
        data = data[length:]
    return replies


class RPCGoneClientsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 8192)

    def fresh_call(self, node, limit=FRESH_LIMIT):
        """Seconds a getblockcount on a fresh connection takes; it must be answered (within three times limit)."""
        start = time.monotonic()
        client = RPCClient(node.rpc_port, *read_cookie(node), timeout=3 * limit)
        try:
            client.call("getblockcount")
        finally:
            client.close()
        return time.monotonic() - start

    def wait_connections(self, node, most):
        """Seconds until the server holds at most `most` connections on its RPC port; None when it does not."""
        start = time.monotonic()
        while time.monotonic() - start < CONNECTIONS_WITHIN:
            if server_connections(node.rpc_port) <= most:
                return time.monotonic() - start
            time.sleep(0.1)
        return None

    def test_flood_then_gone(self):
        node = self.add_node()
        node.start()
        node.wait_started()
        request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        attacker = PipelineAttacker(node.rpc_port, 1200, [request * ((1 << 20) // len(request))], reopen=False)
        stop = threading.Event()
        thread = threading.Thread(target=attacker.run, args=(stop,))
        thread.start()
        try:
            stop.wait(ATTACK_SECONDS)
        finally:
            stop.set()
            thread.join()
            # The clients go: what they left unread makes each close a reset.
            attacker.close()
        time.sleep(2)
        latency = self.fresh_call(node)
        drained = self.wait_connections(node, EXTRA_CONNECTIONS)
        print(f"flood of {attacker.piped} pipelines gone: fresh call {latency:.3f} s, connections drained in "
              f"{drained} s (2 s after the clients left)")
        self.assertLess(latency, FRESH_LIMIT)
        self.assertIsNotNone(drained, f"{server_connections(node.rpc_port)} connections left")

    def small_cap_node(self):
        """A started node at -rpcmaxconnections=3, its cookie, its Authorization value and a client of it."""
        node = self.add_node(["-rpcmaxconnections=3"])
        node.start()
        node.wait_started()
        cookie = read_cookie(node)
        rpc = RPCClient(node.rpc_port, *cookie)
        self.addCleanup(rpc.close)
        return node, cookie, basic_auth(*cookie), rpc

    def test_long_polls_of_closed_clients_end(self):
        node, _, auth, rpc = self.small_cap_node()
        # A template needs a chain out of its initial download.
        rpc.call("generatetoaddress", 1, MiniWallet(rpc).address)
        longpollid = rpc.call("getblocktemplate", RULES)["longpollid"]
        height = rpc.call("getblockcount")
        rpc.close()
        polls = {
            "waitfornewblock": {"method": "waitfornewblock", "params": [POLL_MS], "id": 1},
            "waitforblock": {"method": "waitforblock", "params": ["11" * 32, POLL_MS], "id": 1},
            "waitforblockheight": {"method": "waitforblockheight", "params": [height + 100, POLL_MS], "id": 1},
            "getblocktemplate": {"method": "getblocktemplate", "params": [dict(RULES, longpollid=longpollid)],
                                 "id": 1},
            "batch": [{"method": "getblockcount", "id": 1}, {"method": "waitfornewblock", "params": [POLL_MS],
                                                             "id": 2}],
        }
        for name, request in polls.items():
            for reset in (True, False):
                with self.subTest(poll=name, reset=reset):
                    self.closed_long_polls(node, auth, request, reset)

    def closed_long_polls(self, node, auth, request, reset):
        # One over the cap: the newcomer is let in while every connection has an authenticated request.
        sockets = []
        for _ in range(4):
            sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=10)
            sock.sendall(raw_post(auth, request))
            sockets.append(sock)
        time.sleep(2)
        for sock in sockets:
            sock.setblocking(False)
            with self.assertRaises(BlockingIOError):
                sock.recv(1)  # still waiting
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        time.sleep(2)
        latency = self.fresh_call(node)
        gone = self.wait_connections(node, 0)
        print(f"{request if isinstance(request, list) else request['method']} {'reset' if reset else 'closed'}: "
              f"fresh call {latency:.3f} s, connections gone {gone} s after")
        self.assertLess(latency, FRESH_LIMIT)
        self.assertIsNotNone(gone, f"{server_connections(node.rpc_port)} connections left")

    def test_polls_with_bytes_behind_them_end_when_their_clients_go(self):
        count = {"method": "getblockcount", "id": 2}
        poll = {"method": "waitfornewblock", "params": [POLL_MS], "id": 1}
        # What each client sends behind its poll, and whether it then only shuts down its sending side.
        cases = [
            ("a trailing CRLF, then close", b"\r\n", False),
            ("a pipelined getblockcount, then close", None, False),
            ("a pipelined getblockcount, then half-close", None, True),
        ]
        for name, behind, half_close in cases:
            with self.subTest(case=name):
                node = self.add_node(["-rpcthreads=4", "-debug=http"])
                node.start()
                node.wait_started()
                user, password = read_cookie(node)
                auth = basic_auth(user, password)
                if name == cases[0][0]:
                    self.poll_of_a_staying_client(node, auth)
                offset = node.debug_log_size()
                sockets = self.polls_in_progress(node, offset, raw_post(auth, poll) + (behind or raw_post(auth, count)))
                for sock in sockets:
                    if half_close:
                        sock.shutdown(socket.SHUT_WR)
                    else:
                        sock.close()
                try:
                    latency = self.fresh_call(node, GONE_POLL_LIMIT)
                    stopping = RPCClient(node.rpc_port, user, password, timeout=STOP_LIMIT)
                    self.assertEqual(stopping.call("stop"), "Orrindel stopping")
                    start = time.monotonic()
                    status = node.process.wait(timeout=STOP_LIMIT)
                    stopped = time.monotonic() - start
                finally:
                    for sock in sockets:
                        sock.close()
                print(f"four polls with {name}: fresh call {latency:.3f} s, stop {stopped:.3f} s")
                self.assertLess(latency, GONE_POLL_LIMIT)
                self.assertEqual(status, 0)
                log = node.read_debug_log()[offset:]
                self.assertEqual(log.count("closed its connection during a long wait"), 4)
                # What they pipelined was dropped unrun with them: the polls, the fresh call and the stop came in.
                self.assertEqual(log.count("Received a POST request"), 6)

    def poll_of_a_staying_client(self, node, auth):
        """A short poll with a trailing CRLF whose client stays connected gets its answer."""
        sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
        try:
            start = time.monotonic()
            sock.sendall(raw_post(auth, {"method": "waitfornewblock", "params": [1000], "id": 1}) + b"\r\n")
            status, reply = read_whole_reply(sock, 30)
        finally:
            sock.close()
        self.assertEqual(status, 200)
        self.assertEqual(reply["result"]["height"], 0)
        self.assertGreaterEqual(time.monotonic() - start, 0.9)

    def polls_in_progress(self, node, offset, request):
        """Four connections of the node (at -rpcthreads=4, -debug=http) that each sent `request` (a poll and what
        follows it), once the server took each poll; their sockets."""
        sockets = []
        for _ in range(4):
            sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
            sock.sendall(request)
            sockets.append(sock)
        wait_until(lambda: node.read_debug_log()[offset:].count("Received a POST request") >= 4, timeout=30,
                   what="the four polls taken")
        return sockets

    def test_half_closed_clients_are_answered(self):
        self.skip_unless_wallet()
        node, _, auth, rpc = self.small_cap_node()
        rpc.call("createwallet", "w")
        address = rpc.call("getnewaddress")
        rpc.call("generatetoaddress", 101, address)
        count = {"method": "getblockcount", "id": 1}
        for requests in ([count], [count, dict(count, id=2)], [{"method": "sendtoaddress", "params": [address, 1],
                                                                "id": 3}]):
            with self.subTest(methods=[request["method"] for request in requests]):
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                try:
                    sock.sendall(b"".join(raw_post(auth, request) for request in requests))
                    # Nothing more from this client: it says so, and waits for its answers.
                    sock.shutdown(socket.SHUT_WR)
                    replies = read_replies(sock, len(requests), 30)
                finally:
                    sock.close()
                for request, (status, reply) in zip(requests, replies):
                    self.assertEqual(status, 200)
                    self.assertIsNone(reply["error"])
                    self.assertEqual(reply["id"], request["id"])
                    if request["method"] == "getblockcount":
                        self.assertEqual(reply["result"], 101)
                    else:
                        self.assertEqual(len(reply["result"]), 64)


if __name__ == "__main__":
    main()
