#!/usr/bin/env python3
"""-rpcservertimeout while a reply is sent counts only the seconds in which the client took none of it, and a reply
is closed for that alone only after ten timeouts of it. A client that reads a large reply steadily, if slowly,
through a small receive buffer gets all of it, at two timeouts; so do readers at 8 and 16 KB/s of a 6.9 MB reply
through the default receive buffer at -rpcservertimeout=5, which on loopback reopens its window only every 64 to 128
KiB read and so shows no progress for longer than the timeout (they read at their pace for 20 s, then at full
speed); one that reads none of it is closed after about ten timeouts (with the tests' switch that leaves out the
five minutes at least, which rpc_slow_readers_lowered_timeout.py waits for). The connection stays open while the reply sits
in the kernel's buffers, for the client is still taking it: its next call on the same connection, sent once it read
the whole reply, is answered. What else the timeout bounds stays: a long poll that takes
four times the timeout is answered, and a head sent a byte every 200 ms is closed at the request deadline. On a
kept-alive connection too the call is not timed: a long poll sent right after a reply, or with its head in two
pieces whose second comes after the timeout since that reply, is answered; and a connection idle after a reply is
closed after about the timeout, which the debug log says."""

import json
import select
import socket
import threading
import time

from framework.rpc import RPCClient, basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from rpc_gone_clients import read_whole_reply

TIMEOUTS = (3, 5)
# A batch of getblock calls whose reply (about 5 MB) is far more than the kernel's buffers hold.
BATCH = 3000
READ_RATE = 200_000  # bytes a second
RECEIVE_BUFFER = 16384
# Readers through the default receive buffer: their rates, for how long they keep them, the timeout of their node,
# and a batch whose reply is about 6.9 MB.
PACED_RATES = (8_000, 16_000)
PACED_SECONDS = 20
PACED_TIMEOUT = 5
PACED_BATCH = 4100
# A reply whose client takes none of it is closed after this many server timeouts.
UNTAKEN_TIMEOUTS = 10
KEPT_ALIVE_POLL_MS = 8000
# A connection closed for a timeout is closed within this many timeouts of its start: the server's timer fires late on
# a loaded machine, seconds late with the sanitizer build, but a deadline restarted by each byte, or none at all, never
# closes it. The helpers wait twice as long before they give up.
CLOSED_WITHIN_TIMEOUTS = 4


def post(auth, body, extra=""):
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\nContent-Type: application/json\r\n"
            f"{extra}Content-Length: {len(body)}\r\n\r\n").encode() + body


def reply_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return None


def read_reply_slowly(sock, rate, limit, paced_for=None):
    """Reads one reply at about `rate` bytes a second (for `paced_for` seconds, then at full speed): (the status, body
    bytes received, body length, seconds), or what was received once the server closed the connection."""
    start = time.monotonic()
    data = b""
    head = None
    length = None
    while time.monotonic() - start < limit:
        paced = paced_for is None or time.monotonic() - start < paced_for
        allowed = int(rate * (time.monotonic() - start)) - len(data) if paced else 1 << 20
        if allowed <= 0:
            time.sleep(0.01)
            continue
        try:
            chunk = sock.recv(min(allowed, 65536))
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
        if head is None and b"\r\n\r\n" in data:
            head = data[:data.index(b"\r\n\r\n")]
            length = reply_length(head)
        if head is not None and len(data) >= len(head) + 4 + length:
            break
    status = int(head.split(b" ")[1]) if head else None
    body = len(data) - len(head) - 4 if head else 0
    return status, body, length, time.monotonic() - start


def getblock_batch(node, count):
    """The node's credentials as a header value, and a batch of `count` detailed views of its genesis block: a reply
    of about 1.7 KB a call."""
    client = RPCClient(node.rpc_port, *read_cookie(node))
    genesis = client.call("getblockhash", 0)
    client.close()
    batch = json.dumps([{"method": "getblock", "params": [genesis, 2], "id": i} for i in range(count)]).encode()
    return basic_auth(*read_cookie(node)), batch


def server_closed(rpc_port, client_port):
    """Whether the server has closed its side of the connection from client_port: its socket has left ESTABLISHED
    and CLOSE_WAIT (it may still hold unsent bytes of a reply in FIN_WAIT1), or is gone."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if int(local.split(":")[1], 16) == rpc_port and int(remote.split(":")[1], 16) == client_port:
                return state not in ("01", "08")
    return True


def seconds_until_closed(sock, rpc_port, start, limit):
    """Seconds from start until the server closes the connection of sock; None when it does not within the limit."""
    client_port = sock.getsockname()[1]
    while time.monotonic() - start < limit:
        if server_closed(rpc_port, client_port):
            return time.monotonic() - start
        time.sleep(0.1)
    return None


class RPCSlowReadersTest(OrrindelTestCase):
    def test_slow_readers(self):
        nodes = {}
        for timeout in TIMEOUTS:
            # The shortest closes a client that takes none of its reply after ten timeouts alone.
            switch = ["-test=untaken_by_timeouts"] if timeout == TIMEOUTS[0] else []
            node = self.add_node([f"-rpcservertimeout={timeout}", "-debug=http"] + switch)
            node.start()
            nodes[timeout] = node
        results = {}
        threads = []

        def run(name, function, *args):
            def body():
                try:
                    results[name] = function(*args)
                except Exception as e:  # noqa: BLE001 - reported by the assertions below
                    results[name] = e
            threads.append(threading.Thread(target=body))

        for timeout, node in nodes.items():
            node.wait_started()
            auth, batch = getblock_batch(node, BATCH)
            run(("steady", timeout), self.steady_reader, node, auth, batch)
            if timeout == PACED_TIMEOUT:
                _, paced_batch = getblock_batch(node, PACED_BATCH)
                for rate in PACED_RATES:
                    run(("paced", rate), self.steady_reader, node, auth, paced_batch, rate, None, PACED_SECONDS)
        short = TIMEOUTS[0]
        node = nodes[short]
        auth = basic_auth(*read_cookie(node))
        run("reads nothing", self.reader_of_nothing, node, auth, batch, short)
        run("long poll", self.long_poll, node, short)
        run("trickled head", self.trickled_head, node, auth, short)
        for split in (False, True):
            run(("kept-alive poll", split), self.kept_alive_poll, node, auth, short, split)
        run("idle after a reply", self.idle_after_reply, node, auth, short)
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(results)

        for timeout in TIMEOUTS:
            status, received, length, seconds, next_call = results[("steady", timeout)]
            self.assertEqual(status, 200, timeout)
            self.assertEqual(received, length, f"-rpcservertimeout={timeout}: {received} of {length} bytes")
            self.assertGreater(seconds, 2 * timeout)
            self.assertEqual(next_call, (200, 0), f"-rpcservertimeout={timeout}: the next call on the connection")
        for rate in PACED_RATES:
            result = results[("paced", rate)]
            self.assertIsInstance(result, tuple, f"{rate} B/s: {result!r}")
            status, received, length, seconds, next_call = result
            self.assertEqual((status, received), (200, length), f"{rate} B/s: {received} of {length} bytes")
            self.assertGreater(seconds, PACED_SECONDS)
            self.assertEqual(next_call, (200, 0), f"{rate} B/s: the next call on the connection")
        closed = results["reads nothing"]
        self.assertIsNotNone(closed)
        self.assertGreaterEqual(closed, UNTAKEN_TIMEOUTS * short - 0.5)
        # A client's system short of socket memory compacts what it holds unread and takes a little more of the
        # reply now and then, which counts as taken: on a loaded machine the close may come a good while later.
        self.assertLess(closed, 3 * UNTAKEN_TIMEOUTS * short + 10)
        self.assertEqual(results["long poll"]["height"], 0)
        closed = results["trickled head"]
        self.assertIsNotNone(closed)
        self.assertGreaterEqual(closed, short - 0.5)
        self.assertLess(closed, CLOSED_WITHIN_TIMEOUTS * short)
        for split in (False, True):
            result = results[("kept-alive poll", split)]
            self.assertIsInstance(result, tuple, f"head in two pieces: {split}: {result!r}")
            status, reply, seconds = result
            self.assertEqual((status, reply["result"]["height"]), (200, 0), split)
            self.assertGreater(seconds, KEPT_ALIVE_POLL_MS / 1000 - 0.5, split)
        closed = results["idle after a reply"]
        self.assertIsNotNone(closed)
        self.assertGreaterEqual(closed, short - 0.5)
        self.assertLess(closed, CLOSED_WITHIN_TIMEOUTS * short)
        self.assertIn(f"idle for {short} seconds, closing it", node.read_debug_log())
        # The node still serves.
        client = RPCClient(node.rpc_port, *read_cookie(node))
        self.addCleanup(client.close)
        self.assertEqual(client.call("getblockcount"), 0)

    @staticmethod
    def small_window_request(node, auth, batch, window=RECEIVE_BUFFER):
        """A connection with a small receive buffer (None: the system's default) that sent the batch."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if window is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
        sock.settimeout(60)
        sock.connect(("127.0.0.1", node.rpc_port))
        sock.sendall(post(auth, batch))
        return sock

    def steady_reader(self, node, auth, batch, rate=READ_RATE, window=RECEIVE_BUFFER, paced_for=None):
        """What read_reply_slowly tells, then the status and result of the next call on the same connection (or the
        error that met it)."""
        sock = self.small_window_request(node, auth, batch, window)
        try:
            read = read_reply_slowly(sock, rate, 180, paced_for)
            try:
                sock.sendall(post(auth, b'{"method": "getblockcount", "id": 1}'))
                status, reply = read_whole_reply(sock, 30)
                return read + ((status, reply["result"]),)
            except OSError as e:
                return read + (e,)
        finally:
            sock.close()

    def reader_of_nothing(self, node, auth, batch, timeout):
        sock = self.small_window_request(node, auth, batch)
        try:
            # The reply has begun once its first bytes arrived; from then on nothing more is read.
            sock.recv(1, socket.MSG_PEEK)
            return seconds_until_closed(sock, node.rpc_port, time.monotonic(), 4 * UNTAKEN_TIMEOUTS * timeout + 20)
        finally:
            sock.close()

    def long_poll(self, node, timeout):
        client = RPCClient(node.rpc_port, *read_cookie(node), timeout=8 * timeout + 30)
        try:
            return client.call("waitfornewblock", 4 * timeout * 1000)
        finally:
            client.close()

    def kept_alive_poll(self, node, auth, timeout, split):
        """getblockcount, then on the same connection a long poll of twice the timeout and more: at once, or with its
        head in two pieces, the first a second before the timeout since the reply and the second a second after it.
        The poll's status, its reply, and the seconds from its last byte sent to its reply."""
        sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=60)
        try:
            sock.sendall(post(auth, b'{"method": "getblockcount", "id": 1}'))
            self.assertEqual(read_whole_reply(sock, 30)[1]["result"], 0)
            poll = post(auth, json.dumps({"method": "waitfornewblock", "params": [KEPT_ALIVE_POLL_MS], "id": 2}).encode())
            if split:
                time.sleep(timeout - 1)
                sock.sendall(poll[:20])
                time.sleep(2)
                sock.sendall(poll[20:])
            else:
                sock.sendall(poll)
            start = time.monotonic()
            status, reply = read_whole_reply(sock, 60)
            return status, reply, time.monotonic() - start
        finally:
            sock.close()

    def idle_after_reply(self, node, auth, timeout):
        """Seconds from a reply on a kept-alive connection until the server closes it (None: not within twice
        CLOSED_WITHIN_TIMEOUTS). Nothing more is owed to the client, so the close reaches it as the end of the
        stream."""
        sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=60)
        try:
            sock.sendall(post(auth, b'{"method": "getblockcount", "id": 1}'))
            read_whole_reply(sock, 30)
            start = time.monotonic()
            sock.settimeout(2 * CLOSED_WITHIN_TIMEOUTS * timeout)
            try:
                return None if sock.recv(1) else time.monotonic() - start
            except ConnectionResetError:
                return time.monotonic() - start
            except socket.timeout:
                return None
        finally:
            sock.close()

    def trickled_head(self, node, auth, timeout):
        """Seconds from the first byte of a head trickled a byte every 200 ms until the server closes the connection
        (None: not within twice CLOSED_WITHIN_TIMEOUTS). Nothing of a reply is owed to a request never complete, so the close reaches
        the client as the end of its stream, after what the server may send with it; seen there, it does not depend on
        reading the system's socket table, which floods running beside this test make slow to read."""
        head = post(auth, b"{}")
        sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=60)

        def ended(wait):
            if not select.select([sock], [], [], wait)[0]:
                return False
            try:
                return not sock.recv(65536)
            except OSError:
                return True

        try:
            start = time.monotonic()
            for i in range(len(head) - 1):
                try:
                    sock.send(head[i:i + 1])
                except OSError:
                    return time.monotonic() - start
                if ended(0.2):
                    return time.monotonic() - start
            while time.monotonic() - start < 2 * CLOSED_WITHIN_TIMEOUTS * timeout:
                if ended(0.1):
                    return time.monotonic() - start
            return None
        finally:
            sock.close()

if __name__ == "__main__":
    main()
