#!/usr/bin/env python3
# ctest COST: 300
"""A lowered -rpcservertimeout does not cut a slow reader: the close for a client that takes none of its reply waits
ten server timeouts and at least five minutes. Through the system's default receive buffer a reader shows progress
only when the kernel sees it acknowledge what it read, on loopback after some 64 KiB and then in steps of up to
128 KiB: at 1 KB/s that is a minute or two without a sign, longer than ten timeouts of 5 seconds, or of 1. A reader
of a 6.9 MB getblock batch at -rpcservertimeout=5, and one at -rpcservertimeout=0 (taken as 1 second, which the start
warns of), each in a process of its own, read at 1 KB/s for three minutes and then at full speed: each gets its
reply whole, and its next call on the same connection is answered. A client of the second node that reads none of
its reply is closed, but only once five minutes have passed."""

import multiprocessing
import socket
import time

from framework.rpc import RPCClient, read_cookie
from framework.test_framework import OrrindelTestCase, main
from rpc_gone_clients import read_whole_reply
from rpc_slow_readers import getblock_batch, post, read_reply_slowly, seconds_until_closed

# Given as 5 and as 0, which the server takes as 1 second.
TIMEOUTS = ("5", "0")
RATE = 1000  # bytes a second
PACED_SECONDS = 180
# A batch whose reply is about 6.9 MB: far more than the system's buffers hold.
BATCH = 4100
# What the server keeps a client that takes none of its reply, whatever the timeout.
UNTAKEN_LEAST = 300
# A client's system short of socket memory compacts what it holds unread and takes a little more of the reply now
# and then, which counts as taken: on a loaded machine the close may come a good while later.
UNTAKEN_MARGIN = 120
NOTHING_READ_WINDOW = 16384


def paced_reader(port, auth, batch, results, key):
    """Sends the batch, reads its reply at RATE for PACED_SECONDS and then at full speed (read_reply_slowly), then
    calls again on the same connection; puts what it met into `results` under `key`."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        try:
            sock.sendall(post(auth, batch))
            read = read_reply_slowly(sock, RATE, PACED_SECONDS + 120, PACED_SECONDS)
            try:
                sock.sendall(post(auth, b'{"method": "getblockcount", "id": 1}'))
                status, reply = read_whole_reply(sock, 30)
                results.put((key, read + ((status, reply["result"]),)))
            except OSError as e:
                results.put((key, read + (repr(e),)))
        finally:
            sock.close()
    except Exception as e:  # noqa: BLE001 - reported by the test's assertions
        results.put((key, repr(e)))


def reader_of_nothing(port, auth, batch, results, key):
    """Sends the batch through a small receive buffer, waits for the reply's first bytes and reads nothing more: the
    seconds from then until the server closes the connection (None: not within the least time and its margin)."""
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, NOTHING_READ_WINDOW)
        sock.settimeout(60)
        try:
            sock.connect(("127.0.0.1", port))
            sock.sendall(post(auth, batch))
            sock.recv(1, socket.MSG_PEEK)
            results.put((key, seconds_until_closed(sock, port, time.monotonic(), UNTAKEN_LEAST + UNTAKEN_MARGIN)))
        finally:
            sock.close()
    except Exception as e:  # noqa: BLE001 - reported by the test's assertions
        results.put((key, repr(e)))


class RPCSlowReadersLoweredTimeoutTest(OrrindelTestCase):
    def test_slow_readers_at_a_lowered_timeout(self):
        nodes = {}
        for timeout in TIMEOUTS:
            node = self.add_node([f"-rpcservertimeout={timeout}", "-debug=http"])
            node.start()
            nodes[timeout] = node
        context = multiprocessing.get_context("fork")
        results = context.Queue()
        processes = []
        for timeout, node in nodes.items():
            node.wait_started()
            auth, batch = getblock_batch(node, BATCH)
            processes.append(context.Process(target=paced_reader, args=(node.rpc_port, auth, batch, results,
                                                                        ("paced", timeout)), daemon=True))
            if timeout == "0":
                processes.append(context.Process(target=reader_of_nothing, args=(node.rpc_port, auth, batch, results,
                                                                                 "reads nothing"), daemon=True))
        for process in processes:
            process.start()
        got = {}
        deadline = time.monotonic() + UNTAKEN_LEAST + UNTAKEN_MARGIN + 120
        while len(got) < len(processes) and time.monotonic() < deadline:
            try:
                key, result = results.get(timeout=5)
            except Exception:  # queue.Empty: the readers are still at it
                continue
            print(key, result)
            got[key] = result
        for process in processes:
            process.join(timeout=10)
            if process.is_alive():
                process.kill()

        for timeout in TIMEOUTS:
            result = got.get(("paced", timeout))
            self.assertIsInstance(result, tuple, f"-rpcservertimeout={timeout}: {result!r}")
            status, received, length, seconds, next_call = result
            self.assertEqual((status, received), (200, length), f"-rpcservertimeout={timeout}: {received} of {length}")
            self.assertGreater(seconds, PACED_SECONDS)
            self.assertEqual(next_call, (200, 0), f"-rpcservertimeout={timeout}: the next call on the connection")
        closed = got.get("reads nothing")
        self.assertIsInstance(closed, float, f"a reader of nothing: {closed!r}")
        self.assertGreaterEqual(closed, UNTAKEN_LEAST - 0.5)
        taken_as_one = nodes["0"]
        self.assertIn("took none of its reply for 300 seconds, closing the connection", taken_as_one.read_debug_log())
        self.assertIn("Warning: -rpcservertimeout=0 is taken as 1 second", taken_as_one.read_stderr())
        self.assertNotIn("is taken as 1 second", nodes["5"].read_stderr())
        # Both still serve.
        for node in nodes.values():
            client = RPCClient(node.rpc_port, *read_cookie(node))
            self.addCleanup(client.close)
            self.assertEqual(client.call("getblockcount"), 0)


if __name__ == "__main__":
    main()
