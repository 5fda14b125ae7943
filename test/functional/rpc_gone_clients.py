#!/usr/bin/env python3
"""Clients that have gone free their places at once. After a flood of never-reading pipelines without credentials
at the default -rpcmaxconnections, every attacking socket closed: a fresh call is answered at once and the node
holds no more than a few connections beyond the honest callers' within seconds. At cap 3, four authenticated long
polls (waitfornewblock, waitforblock, waitforblockheight, getblocktemplate with a long-poll id, or a batch that
holds one) whose clients close (a reset, or an end of stream) end at once: a fresh call is answered and their
connections are gone. A client that half-closes once it sent getblockcount, or sendtoaddress, still gets each
answer."""

import json
import socket
import struct
import threading
import time

from framework.rpc import RPCClient, basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit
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
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed within the body")
        body += chunk
    return int(head.split(b" ")[1]), json.loads(body)


class RPCGoneClientsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 8192)

    def fresh_call(self, node):
        """Seconds a getblockcount on a fresh connection takes; it must be answered."""
        start = time.monotonic()
        client = RPCClient(node.rpc_port, *read_cookie(node), timeout=3 * FRESH_LIMIT)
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

    def test_half_closed_clients_are_answered(self):
        self.skip_unless_wallet()
        node, _, auth, rpc = self.small_cap_node()
        rpc.call("createwallet", "w")
        address = rpc.call("getnewaddress")
        rpc.call("generatetoaddress", 101, address)
        for request in ({"method": "getblockcount", "id": 1},
                        {"method": "sendtoaddress", "params": [address, 1], "id": 2}):
            with self.subTest(method=request["method"]):
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                try:
                    sock.sendall(raw_post(auth, request))
                    # Nothing more from this client: it says so, and waits for its answer.
                    sock.shutdown(socket.SHUT_WR)
                    status, reply = read_whole_reply(sock, 30)
                finally:
                    sock.close()
                self.assertEqual(status, 200)
                self.assertIsNone(reply["error"])
                if request["method"] == "getblockcount":
                    self.assertEqual(reply["result"], 101)
                else:
                    self.assertEqual(len(reply["result"]), 64)


if __name__ == "__main__":
    main()
