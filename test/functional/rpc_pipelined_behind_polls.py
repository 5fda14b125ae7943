#!/usr/bin/env python3
"""What clients pipeline behind a long poll, at -rpcthreads=4 with four such clients, each poll holding a worker:
{a 32 KiB call, the head of a 4 MiB body and 1 MiB of it} x {close, reset, half-close, stays}. Where the clients went,
their polls end: a fresh call is answered within a second (the bound leaves the sanitizer build on a loaded machine a
margin) and a stop by RPC ends the node within 10 s, and nothing they pipelined was run. Where they stay, each gets
its poll's reply, then the pipelined call's answer (32 KiB) or, the body's rest having been dropped unread, the
close of its connection at once (1 MiB). A server that reads nothing behind a poll leaves the clients' closes stuck
behind bytes it never reads: the fresh call waits for the polls' end, and the connection that stays is closed only
at the server timeout."""

import socket
import struct
import threading
import time

from framework.rpc import RPCClient, basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from rpc_gone_clients import raw_post, read_replies

CLIENTS = 4
POLL_MS = {"went": 60000, "stays": 3000}
TAIL = 32 * 1024
BODY = 4 << 20
SENT_OF_BODY = 1 << 20
# The goal is 1 s; the sanitizer build on a loaded machine gets a margin. Without the mend the fresh call waits for
# the polls' minute.
FRESH_LIMIT = 4.0
STOP_LIMIT = 10.0
# Closed at once after the poll's reply, far within the server timeout (30 s) that closes it otherwise.
CLOSE_LIMIT = 5.0


def pipelined_call(auth):
    """A getblockcount call of about TAIL bytes in all, its body padded with blanks."""
    body = b'{"method": "getblockcount", "id": 2'
    return raw_post_body(auth, body + b" " * (TAIL - 256 - len(body)) + b"}")


def raw_post_body(auth, body, length=None):
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body) if length is None else length}\r\n\r\n").encode() + body


def tails(auth):
    return {
        "a 32 KiB call": pipelined_call(auth),
        "1 MiB of a 4 MiB body": raw_post_body(auth, b"[" + b" " * (SENT_OF_BODY - 1), length=BODY),
    }


def send_within(sock, data, seconds):
    """Sends what the system takes of data within seconds, without blocking beyond; the bytes sent."""
    sock.settimeout(0.2)
    sent = 0
    deadline = time.monotonic() + seconds
    while sent < len(data) and time.monotonic() < deadline:
        try:
            sent += sock.send(data[sent:sent + 65536])
        except socket.timeout:
            continue
    sock.settimeout(30)
    return sent


class RPCPipelinedBehindPollsTest(OrrindelTestCase):
    def start_node(self):
        node = self.add_node(["-rpcthreads=4", "-debug=http"])
        node.start()
        node.wait_started()
        return node, read_cookie(node)

    def polls_with_tails(self, node, auth, tail, poll_ms):
        """CLIENTS connections that each sent a poll of poll_ms and the tail behind it, once the server took each
        poll; their sockets and the bytes of the tail each sent."""
        offset = node.debug_log_size()
        poll = raw_post(auth, {"method": "waitfornewblock", "params": [poll_ms], "id": 1})
        sockets = []
        sent = []
        for _ in range(CLIENTS):
            sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
            sock.sendall(poll)
            sockets.append(sock)
        wait_until(lambda: node.read_debug_log()[offset:].count("Received a POST request") >= CLIENTS, timeout=30,
                   what="the polls taken")
        # Sent at once, each from a thread of its own: a server that reads nothing leaves a send blocked.
        results = [0] * CLIENTS
        threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, send_within(sockets[i], tail, 2)))
                   for i in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        sent.extend(results)
        return sockets, sent

    def test_clients_that_go(self):
        for tail_name in ("a 32 KiB call", "1 MiB of a 4 MiB body"):
            for end in ("close", "reset", "half-close"):
                with self.subTest(tail=tail_name, end=end):
                    self.clients_that_go(tail_name, end)

    def clients_that_go(self, tail_name, end):
        node, (user, password) = self.start_node()
        auth = basic_auth(user, password)
        offset = node.debug_log_size()
        sockets, sent = self.polls_with_tails(node, auth, tails(auth)[tail_name], POLL_MS["went"])
        for sock in sockets:
            if end == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
            elif end == "close":
                sock.close()
            else:
                sock.shutdown(socket.SHUT_WR)
        try:
            start = time.monotonic()
            client = RPCClient(node.rpc_port, user, password, timeout=3 * FRESH_LIMIT)
            try:
                fresh = (client.call("getblockcount"), time.monotonic() - start)
            except OSError as e:
                fresh = (repr(e), time.monotonic() - start)
            finally:
                client.close()
            stopping = RPCClient(node.rpc_port, user, password, timeout=STOP_LIMIT)
            self.assertEqual(stopping.call("stop"), "Orrindel stopping")
            start = time.monotonic()
            try:
                status = node.process.wait(timeout=STOP_LIMIT)
            except Exception:  # noqa: BLE001 - reported as a failed stop
                status = None
            stopped = time.monotonic() - start
        finally:
            for sock in sockets:
                sock.close()
        print(f"four polls with {tail_name} behind them (sent {sent}), then {end}: fresh call {fresh[1]:.3f} s, "
              f"stop {stopped:.3f} s")
        self.assertEqual(fresh[0], 0)
        self.assertLess(fresh[1], FRESH_LIMIT)
        self.assertEqual(status, 0)
        log = node.read_debug_log()[offset:]
        # What they pipelined was dropped unrun with them: the polls, the fresh call and the stop came in.
        self.assertEqual(log.count("Received a POST request"), CLIENTS + 2)

    def test_clients_that_stay(self):
        node, (user, password) = self.start_node()
        auth = basic_auth(user, password)
        for tail_name, tail in tails(auth).items():
            with self.subTest(tail=tail_name):
                sockets, sent = self.polls_with_tails(node, auth, tail, POLL_MS["stays"])
                outcomes = []
                try:
                    for sock in sockets:
                        if tail_name == "a 32 KiB call":
                            (status, reply), after = read_replies(sock, 2, 30)
                            seconds = 0
                        else:
                            status, reply = read_replies(sock, 1, 30)[0]
                            start = time.monotonic()
                            after = self.closed_within(sock, 4 * CLOSE_LIMIT)
                            seconds = time.monotonic() - start
                        outcomes.append(((status, reply["result"]["height"]), after, seconds))
                finally:
                    for sock in sockets:
                        sock.close()
                print(f"four polls with {tail_name} behind them (sent {sent}) whose clients stay: {outcomes}")
                for poll, after, seconds in outcomes:
                    self.assertEqual(poll, (200, 0))
                    if tail_name == "a 32 KiB call":
                        self.assertEqual((after[0], after[1]["result"]), (200, 0))
                    else:
                        self.assertEqual(after, "closed")
                        self.assertLess(seconds, CLOSE_LIMIT)
        rpc = RPCClient(node.rpc_port, user, password)
        self.addCleanup(rpc.close)
        self.assertEqual(rpc.call("getblockcount"), 0)

    @staticmethod
    def closed_within(sock, limit):
        """"closed" once the server ends the connection (an end of stream or a reset) with nothing more sent, what
        it sent otherwise, or "open" when it does not end it within limit."""
        sock.settimeout(limit)
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            return "closed"
        except socket.timeout:
            return "open"
        return "closed" if not data else data[:200]


if __name__ == "__main__":
    main()
