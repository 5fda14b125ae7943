#!/usr/bin/env python3
"""Line ends between requests on a kept-alive connection, as older JSON-RPC clients send them: a CRLF after a POST
body, a CRLF before the next head, or a CRLF sent while a long poll waits. Each of two calls on one connection gets
its answer (a server that hands the line ends on in front of the next head answers that one 400). A connection that
sent a CRLF after its body and then nothing is closed as idle after the server timeout, counted from its reply: the
line ends start no request deadline and restart no idle timeout. A connection that sends only line ends, beyond what
a head may take, is refused with 400, and the node serves on."""

import socket
import time

from framework.rpc import RPCClient, basic_auth, read_cookie, read_http_reply
from framework.test_framework import OrrindelTestCase, main
from rpc_gone_clients import raw_post

SERVER_TIMEOUT = 3
POLL_MS = 1000
# The most a head may take, the line ends before it included.
MAX_HEAD = 8192


def read_reply(sock, timeout):
    """(status, body bytes) of the next reply on sock, read by its Content-Length; raises on a close before it."""
    sock.settimeout(timeout)
    status, _, body, _ = read_http_reply(sock)
    return status, body


def seconds_until_end(sock, limit):
    """Seconds until the server ends the connection (an end of stream or a reset); None when it does not."""
    start = time.monotonic()
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return None
    return time.monotonic() - start


class RPCLineEndsBetweenRequestsTest(OrrindelTestCase):
    def test_line_ends_between_requests(self):
        node = self.add_node([f"-rpcservertimeout={SERVER_TIMEOUT}", "-debug=http"])
        node.start()
        node.wait_started()
        auth = basic_auth(*read_cookie(node))
        count = raw_post(auth, {"method": "getblockcount", "id": 1})
        poll = raw_post(auth, {"method": "waitfornewblock", "params": [POLL_MS], "id": 1})
        # (what is sent for the first call, what for the second); the CRLF of the poll is sent while it waits.
        cases = {
            "CRLF after the body": ([count + b"\r\n"], [count]),
            "CRLF before the next head": ([count], [b"\r\n" + count]),
            "LF after the body": ([count + b"\n"], [count]),
            "CRLF after a long poll's body": ([poll + b"\r\n"], [count]),
            "CRLF sent while a long poll waits": ([poll, b"\r\n"], [count]),
            "CRLF after the body and before the next head": ([count + b"\r\n"], [b"\r\n\r\n" + count]),
        }
        for name, (first, second) in cases.items():
            with self.subTest(case=name):
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                try:
                    for piece in first:
                        sock.sendall(piece)
                        time.sleep(0.2)
                    answers = [read_reply(sock, 30)]
                    for piece in second:
                        sock.sendall(piece)
                    answers.append(read_reply(sock, 30))
                finally:
                    sock.close()
                self.assertEqual([status for status, _ in answers], [200, 200], answers)
                self.assertIn(b'"error":null', answers[1][1].replace(b" ", b""))

        # Then silent: idle from its reply on, closed after the server timeout as idle, not as a request that never
        # completed.
        offset = node.debug_log_size()
        sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
        try:
            sock.sendall(count + b"\r\n")
            self.assertEqual(read_reply(sock, 30)[0], 200)
            time.sleep(1)
            sock.sendall(b"\r\n")
            closed = seconds_until_end(sock, 4 * SERVER_TIMEOUT)
        finally:
            sock.close()
        with open(node.debug_log_path, "rb") as f:
            f.seek(offset)
            log = f.read().decode(errors="replace")
        print(f"CRLF after the body, then silent: closed {closed} s after a CRLF a second after its reply")
        self.assertIsNotNone(closed)
        self.assertGreaterEqual(closed, SERVER_TIMEOUT - 1 - 0.5)
        self.assertLess(closed, SERVER_TIMEOUT + 2)
        self.assertIn(f"idle for {SERVER_TIMEOUT} seconds, closing it", log)
        self.assertNotIn("not complete within", log)

        # Line ends alone, beyond what a head may take: refused as a head too long.
        sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
        try:
            sock.sendall(b"\r\n" * (MAX_HEAD // 2 + 1))
            status, _ = read_reply(sock, 30)
        finally:
            sock.close()
        self.assertEqual(status, 400)
        rpc = RPCClient(node.rpc_port, *read_cookie(node))
        self.addCleanup(rpc.close)
        self.assertEqual(rpc.call("getblockcount"), 0)


if __name__ == "__main__":
    main()
